/*
 * Builds the contact sheet as one HTML string without touching the disk: contact_sheet writes the
 * page's frame and style, then a heading that counts and links the flagged scans, then one card
 * per entry. The append_ helpers all add to the same growing string, so the order of calls is the
 * order of the markup, and a tag opened in one step is closed in a later one. Names go through
 * append_html, paths through append_url and anchors through append_card_id, while the CTF
 * fragments arrive as finished markup and are added unescaped. An entry's flags steer its border,
 * its badges and how its CTF estimate is drawn.
 */
#include "contact_sheet.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "ctf_product.hpp"
#include "histogram_product.hpp"
#include "preview_product.hpp"
#include "record_json.hpp"
#include "scan_names.hpp"
#include "spectrum_product.hpp"

namespace dorvex {
namespace {

// --- Writing text -------------------------------------------------------------

// Text as HTML text, and as UTF-8: a name that is not (bytes of another
// encoding) is shown with U+FFFD for each stray byte, as its record's text
// member holds it; its links keep its bytes.
void append_html(std::string& out, std::string_view text) {
    // Declared outside the block below because `text` is made to view it and the loop reads it
    // afterwards; inside the block the view would outlive its string. Plain ASCII text skips the
    // conversion and the copy.
    std::string shown;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80U; })) {
        shown = name_text(text);
        text = shown;
    }
    // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are 0x80 or
    // above, so none is taken for one of the five characters escaped here. With both quotes
    // escaped, the result fits quoted attributes such as alt as well as text.
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
}

// Both encoders below index this with half a byte, 0 to 15, the high half first.
constexpr char hex_digits[] = "0123456789ABCDEF";

// A relative link: every byte but the unreserved ones and '/' percent-encoded,
// so that no name can start a scheme (':'), a query or a fragment, or leave
// the attribute.
void append_url(std::string& out, std::string_view path) {
    // "a b#1.png" becomes "a%20b%231.png", the space being 0x20 and '#' 0x23. The bytes are
    // encoded as they stand, with no conversion to UTF-8, so that the link still names the file
    // when its name is in another encoding.
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += '%';
            out += hex_digits[byte >> 4U];
            out += hex_digits[byte & 15U];
        }
    }
}

// A card's id: "scan-" and the name with every byte but letters, digits and
// '-' written as _XX, the same text in the id and in the links to it.
void append_card_id(std::string& out, std::string_view name) {
    // '_' is itself written as _5F and each code has exactly two digits, so two different names
    // cannot share an id: "a_b.1" gives "scan-a_5Fb_2E1".
    out += "scan-";
    for (const char c : name) {
        // Without the cast, a byte from 0x80 up would be negative where char is signed, and the
        // shift below would index outside hex_digits.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-') {
            out += c;
        } else {
            out += '_';
            out += hex_digits[byte >> 4U];
            out += hex_digits[byte & 15U];
        }
    }
}

// `format` must take exactly one double.
void append_format(std::string& out, const char* format, double value) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, format, value);
    // snprintf returns the length the whole text would have had, or a negative number on error.
    // The length is therefore capped at the 63 characters the buffer can hold, and an error adds
    // nothing.
    if (length > 0) {
        out.append(buffer, std::min(static_cast<std::size_t>(length), sizeof buffer - 1));
    }
}

// A missing value is shown as a dash, so that it cannot be read as a measured 0. Others get six
// significant digits: 1234.5678 is shown as 1234.57.
void append_number(std::string& out, const std::optional<double>& value) {
    if (value) {
        append_format(out, "%.6g", *value);
    } else {
        out += "&ndash;";
    }
}

void append_count(std::string& out, std::size_t count) {
    out += std::to_string(count);
}

// --- The contact sheet -----------------------------------------------------------

// No script, nothing fetched: the page is read from file:// as it is. The
// cards are laid out by a CSS grid; a card off screen is neither laid out
// nor painted (content-visibility) and its images load when it comes near
// (loading="lazy"), so that a sheet of thousands of scans opens quickly.
constexpr std::string_view page_style = R"(
:root { font: 15px/1.4 system-ui, "DejaVu Sans", sans-serif; color: #1c2024; background: #e9ecef; }
body { margin: 0; }
header { background: #fff; border-bottom: 1px solid #c4c9cf; padding: 1rem 1.5rem; }
h1 { font-size: 1.35rem; margin: 0 0 .25rem; overflow-wrap: anywhere; }
.summary { margin: .25rem 0; font-size: 1.05rem; }
.flagged-list { margin: .35rem 0 0; }
.flagged-list summary { cursor: pointer; }
.flagged-list p { margin: .3rem 0; overflow-wrap: anywhere; }
.flagged-list a { margin-right: .6rem; }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(18rem, 1fr)); gap: 1rem; padding: 1rem 1.5rem; }
.card { background: #fff; border: 1px solid #c4c9cf; border-radius: 6px; padding: .6rem; min-width: 0;
        content-visibility: auto; contain-intrinsic-size: auto 19rem; }
.card.flagged { border: 3px solid #b42318; padding: calc(.6rem - 2px); background: #fff6f5; }
.card:target { outline: 3px solid #1d4ed8; outline-offset: 2px; }
.images { display: flex; gap: .4rem; align-items: flex-start; }
.images a { flex: 1 1 0; min-width: 0; }
.images img { display: block; width: 100%; height: auto; background: #444; outline: 1px solid #7b848e; }
.images.ctf { margin-top: .4rem; }
.ctf-plot { flex: 1 1 100%; min-width: 0; height: auto; display: block; }
.missing { flex: 1 1 0; aspect-ratio: 4 / 3; display: grid; place-items: center; background: #dde1e5;
           color: #5a636d; font-size: .85rem; }
h2 { font-size: 1rem; margin: .5rem 0 .25rem; overflow-wrap: anywhere; }
.badges { margin: .2rem 0; }
.badge { display: inline-block; font-size: .75rem; font-weight: 700; letter-spacing: .06em; text-transform: uppercase;
         color: #fff; background: #b42318; border-radius: 3px; padding: .1rem .45rem; margin: 0 .3rem .2rem 0; }
.badge::before { content: "\26A0\FE0E  "; }
dl { display: grid; grid-template-columns: auto 1fr; gap: .05rem .7rem; margin: .35rem 0; font-size: .85rem; }
dt { color: #5a636d; }
dd { margin: 0; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.files { margin: .35rem 0 0; }
.files a { margin-right: .9rem; font-size: .85rem; }
.empty { padding: 1rem 1.5rem; }
)";

// How many flagged scans the heading lists open; more are behind a click.
constexpr std::size_t open_flag_links = 40;

// `overlay`: drawn over the picture (then the link is the overlay's frame).
void append_image(std::string& out, const std::string& path, std::string_view name, const char* what,
                  std::int64_t width, std::int64_t height, const std::string& overlay = {}) {
    // `path` and `name` are encoded here, but `what` and `overlay` are added as they are, so a
    // caller must pass text that is already valid markup.
    out += "<a href=\"";
    append_url(out, path);
    out += overlay.empty() ? "\" style=\"flex-grow: " : "\" style=\"position: relative; flex-grow: ";
    // The link's share of the row follows the picture's aspect ratio, which makes pictures side by
    // side equally high: a preview of 4000 by 3000 gets 1.3333 beside a square spectrum's 1.0000.
    // A size that is not positive counts as square, which also avoids dividing by zero.
    append_format(out, "%.4f",
                  height > 0 && width > 0 ? static_cast<double>(width) / static_cast<double>(height) : 1.0);
    out += "\"><img src=\"";
    append_url(out, path);
    out += "\" alt=\"";
    out += what;
    out += " of ";
    append_html(out, name);
    out += "\" width=\"";
    // The stylesheet scales the picture to its link, so these two numbers serve to tell the
    // browser its shape before the lazy image has loaded, and the page does not jump. They are
    // kept at 1 or more.
    out += std::to_string(std::max<std::int64_t>(width, 1));
    out += "\" height=\"";
    out += std::to_string(std::max<std::int64_t>(height, 1));
    out += "\" loading=\"lazy\" decoding=\"async\">";
    out += overlay;
    out += "</a>";
}

// Parts an entry has no data for are left out, except the preview, which gets a placeholder, and
// single figures, which get a dash or words.
void append_card(std::string& out, const archive_entry& entry) {
    const bool flagged = !entry.flags.empty();
    out += flagged ? "<article class=\"card flagged\" id=\"" : "<article class=\"card\" id=\"";
    append_card_id(out, entry.name);
    out += "\">\n<div class=\"images\">";
    if (const std::string* preview = entry.picture(preview_product)) {
        append_image(out, *preview, entry.name, "preview", entry.nx, entry.ny);
    } else {
        out += "<div class=\"missing\">no preview</div>";
    }
    if (const std::string* spectrum = entry.picture(spectrum_product)) {
        // A drifted scan's direction of strongest fading drawn over it.
        const bool drift = entry.ctf && std::find(entry.flags.begin(), entry.flags.end(), "drift") != entry.flags.end();
        // 1 by 1 states only that the picture is square, not its size in pixels. An empty overlay
        // leaves the link without the relative position that the drawn line needs.
        append_image(out, *spectrum, entry.name, "power spectrum", 1, 1,
                     drift ? ctf_drift_overlay(*entry.ctf) : std::string());
    }
    // The diagnostic beside the spectrum it was fitted to, the plot below
    // them across the card.
    if (const std::string* ctf = entry.picture(ctf_product); entry.ctf && ctf != nullptr) {
        // Needs both the picture and the estimate; a picture whose record has no usable estimate
        // is not shown.
        append_image(out, *ctf, entry.name, "CTF fit", 1, 1);
    }
    if (const std::string* histogram = entry.picture(histogram_product)) {
        append_image(out, *histogram, entry.name, "density histogram", histogram_picture_width,
                     histogram_picture_height);
    }
    out += "</div>\n";
    if (entry.ctf) {
        out += "<div class=\"images ctf\">";
        // The four curves are matched by position, so their order here matters. The last argument
        // is false for a scan flagged "no-fit", which leaves out the fitted curve and the mark of
        // the resolution it reaches.
        out += ctf_plot_svg({entry.ctf->frequency, entry.ctf->spectrum, entry.ctf->fit, entry.ctf->correlation},
                            entry.ctf->max_resolution_angstrom,
                            std::find(entry.flags.begin(), entry.flags.end(), "no-fit") == entry.flags.end());
        out += "</div>\n";
        // The local defocus below it.
        if (std::find(entry.flags.begin(), entry.flags.end(), "no-fit") == entry.flags.end()) {
            // The "tilted" flag decides only whether the tilt axis is drawn; the map itself is
            // also shown for scans without that flag. It is built before its row is opened because
            // it is empty when too few patches were measured, and an empty row would leave a gap.
            const std::string map =
                ctf_tilt_map_svg(*entry.ctf, entry.nx, entry.ny,
                                 std::find(entry.flags.begin(), entry.flags.end(), "tilted") != entry.flags.end());
            if (!map.empty()) {
                out += "<div class=\"images ctf\">";
                out += map;
                out += "</div>\n";
            }
        }
    }
    out += "<h2>";
    append_html(out, entry.name);
    out += "</h2>\n";
    if (flagged) {
        out += "<p class=\"badges\">";
        for (const std::string& flag : entry.flags) {
            out += "<span class=\"badge\">";
            append_html(out, flag);
            out += "</span>";
        }
        out += "</p>\n";
    }
    out += "<dl><dt>size</dt><dd>";
    out += std::to_string(entry.nx);
    out += " &times; ";
    out += std::to_string(entry.ny);
    out += " px</dd><dt>pixel</dt><dd>";
    if (entry.pixel_size) {
        // The unit is written only together with a number, so a missing pixel size reads as words
        // and not as a dash in ångströms.
        append_number(out, entry.pixel_size);
        out += " &Aring;";
    } else {
        out += "pixel size unknown";
    }
    out += "</dd><dt>min / max</dt><dd>";
    append_number(out, entry.min);
    out += " / ";
    append_number(out, entry.max);
    out += "</dd><dt>mean / rms</dt><dd>";
    append_number(out, entry.mean);
    out += " / ";
    append_number(out, entry.rms);
    out += "</dd>";
    if (entry.ctf) {
        // These are further dt and dd pairs, so they must be added while the list opened above is
        // still open.
        out +=
            ctf_figures(*entry.ctf, std::find(entry.flags.begin(), entry.flags.end(), "no-fit") != entry.flags.end());
    }
    // The histogram's saturated ends: the pixels at 0 and at 65535.
    if (const std::optional<histogram_member> histogram =
            read_member<histogram_member>(entry.products, histogram_product)) {
        out += "<dt>saturated</dt><dd>";
        out += std::to_string(histogram->saturated_low);
        out += " at 0 / ";
        out += std::to_string(histogram->saturated_high);
        out += " at 65535</dd>";
    }
    out += "</dl>\n<p class=\"files\"><a href=\"";
    // The image's file name can be rebuilt from NAME, but the record's cannot: a long NAME has a
    // shortened record file, so its link below uses the name the entry carries.
    const std::string mrc_file = output_name(entry.name, mrc_suffix);
    append_url(out, mrc_file);
    out += "\">";
    append_html(out, mrc_file);
    out += "</a><a href=\"";
    append_url(out, entry.record);
    out += "\">record</a></p>\n</article>\n";
}

void append_heading(std::string& out, std::string_view title, const std::vector<archive_entry>& entries) {
    // Flag name -> the flagged entries, in name order.
    std::map<std::string, std::vector<const archive_entry*>> flagged_by;
    // Counts scans, while the map counts scans under each flag, so the figures per flag can add up
    // to more than this one. With three scans, one flagged drift and one flagged drift and tilted,
    // the heading says "3 scans, 2 flagged: 2 drift, 1 tilted".
    std::size_t flagged = 0;
    for (const archive_entry& entry : entries) {
        if (!entry.flags.empty()) {
            ++flagged;
        }
        for (const std::string& flag : entry.flags) {
            std::vector<const archive_entry*>& listed = flagged_by[flag];
            // A record may name the same flag twice. Entries are handled one after another, so
            // comparing with the last one listed is enough to list a scan once per flag. The
            // pointers stay valid because `entries` is not changed while the map lives.
            if (listed.empty() || listed.back() != &entry) {
                listed.push_back(&entry);
            }
        }
    }
    out += "<header>\n<h1>";
    append_html(out, title);
    out += "</h1>\n<p class=\"summary\">";
    append_count(out, entries.size());
    out += entries.size() == 1 ? " scan, " : " scans, ";
    append_count(out, flagged);
    out += " flagged";
    // The colon comes before the first flag and commas before the rest; with no flags neither is
    // written and the line ends at "flagged".
    const char* separator = ": ";
    for (const auto& [flag, flagged_entries] : flagged_by) {
        out += separator;
        append_count(out, flagged_entries.size());
        out += ' ';
        append_html(out, flag);
        separator = ", ";
    }
    out += "</p>\n";
    if (flagged > 0) {
        // The limit is compared with the number of flagged scans, not of links, which can be more
        // when scans carry several flags.
        out +=
            flagged <= open_flag_links ? "<details class=\"flagged-list\" open>" : "<details class=\"flagged-list\">";
        out += "<summary>Flagged scans</summary>\n";
        for (const auto& [flag, flagged_entries] : flagged_by) {
            out += "<p><span class=\"badge\">";
            append_html(out, flag);
            out += "</span> ";
            for (const archive_entry* entry : flagged_entries) {
                out += "<a href=\"#";
                // Must be built by the same function as the card's id, or the link would lead
                // nowhere.
                append_card_id(out, entry->name);
                out += "\">";
                append_html(out, entry->name);
                out += "</a>";
            }
            out += "</p>\n";
        }
        out += "</details>\n";
    }
    out += "</header>\n";
}

}  // namespace

std::string contact_sheet(std::string_view title, const std::vector<archive_entry>& entries) {
    std::string out;
    // Only a guess that spares repeated reallocation as the cards are added; the string grows past
    // it when needed.
    out.reserve(4096 + 1200 * entries.size());
    out +=
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    append_html(out, title);
    out += " (";
    append_count(out, entries.size());
    out += entries.size() == 1 ? " scan)" : " scans)";
    out += "</title>\n<style>";
    out += page_style;
    out += "</style>\n</head>\n<body>\n";
    append_heading(out, title, entries);
    // The heading is written even for an empty directory, where it reads "0 scans, 0 flagged".
    if (entries.empty()) {
        out += "<p class=\"empty\">No scans converted here yet.</p>\n";
    } else {
        out += "<main>\n";
        for (const archive_entry& entry : entries) {
            append_card(out, entry);
        }
        out += "</main>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace dorvex
