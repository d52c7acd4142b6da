/*
 * Estimates the contrast transfer function (CTF) of a scan from the tile powers gathered while it
 * is converted, and turns the result into a PNG, flags and a member of the JSON record. The
 * product object hooks its tile store onto the shared power spectrum when it is built, and
 * rows_done() then fills the one estimate that the flags, the picture and the record member are
 * read from, so rows_done() must come before them. The option table parses and checks the command
 * line into the settings that the object copies. to_json and from_json carry the record member out
 * and back, and ctf_product ties these parts together for the rest of the program.
 */
#include "ctf_product.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "ctf/ctf_estimate.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "mrc_header_writer.hpp"
#include "number_words.hpp"
#include "power_spectrum.hpp"
#include "reporter.hpp"

namespace dorvex {
namespace {

// The output's pixel in Å: --angpix, else the step at the magnification.
std::optional<double> output_angpix(const conversion_options& options, const scan_header& header) {
    if (options.angpix) {
        return *options.angpix;
    }
    const std::optional<pixel_size> pixel = output_pixel_size(header.step_x, header.step_y, options);
    // The negated comparison also refuses NaN, for which x > 0.0 is false, and isfinite refuses
    // infinity. The check in ctf_product turns the empty result into an error for the user.
    if (!pixel || !(pixel->x > 0.0) || !std::isfinite(pixel->x)) {
        return std::nullopt;
    }
    return pixel->x;
}

// A figure as the record holds it: a number, or 0 where the fit gave none
// (such a scan is flagged `no-fit`).
double figure(double value) {
    // JSON has no way to write NaN or infinity as a number, so a figure that is not finite must be
    // replaced before it reaches the record.
    return std::isfinite(value) ? value : 0.0;
}

// Keeps the length and the order of the values, replacing bad ones in place. Dropping them instead
// would shift the curve against the frequencies it is plotted over.
std::vector<double> figures(std::span<const double> values) {
    std::vector<double> list;
    list.reserve(values.size());
    for (const double value : values) {
        list.push_back(figure(value));
    }
    return list;
}

// The largest defocus searched, in micrometres: far beyond any micrograph's.
constexpr double max_defocus_um = 100.0;

// The settings as asked, as the record holds them (ctf.settings).
record_json settings_json(const ctf_member::settings_asked& settings) {
    // Used both to write a record and, in same_settings, to compare one with the job at hand. The
    // comparison is of the whole object, so a renamed or added key makes records written without
    // it count as made with other settings. The keys must also match those from_json looks for.
    record_json json = record_json::object();
    json["defocus_range_um"] = record_json::array({settings.defocus_range_um[0], settings.defocus_range_um[1]});
    json["fit_range_angstrom"] = record_json::array({settings.fit_range_angstrom[0], settings.fit_range_angstrom[1]});
    json["max_astigmatism_angstrom"] = settings.max_astigmatism_angstrom;
    json["max_drift"] = settings.max_drift;
    json["max_tilt_degrees"] = settings.max_tilt_degrees;
    return json;
}

// Every setting of the command line that shapes the estimate, as asked
// (the optics are members of their own).
ctf_member::settings_asked settings_of(const ctf_request& request) {
    // The values are matched to the members of settings_asked by position, and the three limits at
    // the end are plain numbers, so a swapped order would compile and record wrong settings. A new
    // setting that shapes the estimate belongs here and in settings_json, or same_settings cannot
    // tell two runs apart by it.
    return {{request.defocus_min_um, request.defocus_max_um},
            {request.fit_low_angstrom, request.fit_high_angstrom},
            request.max_astigmatism_angstrom,
            request.max_drift,
            request.max_tilt_degrees};
}

// The comparison is exact, with no tolerance. A missing key or a member that is not a number
// counts as different, and the test against end() has to come first because the iterator is
// dereferenced after it.
bool same_number(const nlohmann::json& member, const char* key, double value) {
    const auto found = member.find(key);
    return found != member.end() && found->is_number() && found->get<double>() == value;
}

// One scan's CTF work. The spectrum is handed the address of tiles_, so the object must stay where
// it is while the spectrum can still deliver tiles; ctf_product builds it on the heap through
// make_unique.
class ctf_made final : public product {
public:
    // Members are initialised in the order they are declared, and tiles_ takes its tile size from
    // spectrum_, so spectrum_ has to stay declared before it. The lookup with at() throws if the
    // job names no output path for this product.
    explicit ctf_made(const product_setup& setup)
        : path_(setup.job.products.at(&ctf_product)),
          request_(setup.job.settings.ctf),
          spectrum_(setup.spectrum.get()),
          tiles_(spectrum_.tile(), setup.output.nx, setup.output.ny) {
        // The 0.0 stands for no usable pixel size, a case the check in ctf_product refuses with a
        // message of its own.
        optics_.angpix = output_angpix(setup.job.options, setup.header).value_or(0.0);
        optics_.voltage_kv = setup.job.optics.voltage_kv;
        optics_.cs_mm = setup.job.optics.cs_mm;
        optics_.amp_contrast = setup.job.optics.amplitude_contrast;
        // The request is copied field by field with units unchanged: micrometres for the defocus,
        // angstrom for the fit range. The limits for astigmatism, drift and tilt travel with the
        // search, so the estimate is given them along with the ranges.
        search_.defocus_min_um = request_.defocus_min_um;
        search_.defocus_max_um = request_.defocus_max_um;
        search_.fit_low_angstrom = request_.fit_low_angstrom;
        search_.fit_high_angstrom = request_.fit_high_angstrom;
        search_.max_astigmatism_angstrom = request_.max_astigmatism_angstrom;
        search_.max_drift = request_.max_drift;
        search_.max_tilt_degrees = request_.max_tilt_degrees;
        // The tile sink is the only way data gets into tiles_ in this class. It is set last, when
        // tiles_ is fully built.
        spectrum_.set_tile_sink(&tiles_);
    }

    // Runs the estimate over all the tiles gathered and keeps the result in estimate_. It also
    // lends the spectrum's idle memory to the estimate, which is why it has to wait for the last
    // row.
    void rows_done() override {
        // Only std::invalid_argument is turned into the message about settings. Anything else
        // thrown by the estimate, such as a failed allocation, passes through unchanged.
        try {
            // The spectrum's bands are free once the rows are in.
            estimate_ = estimate_ctf(tiles_, optics_, search_, ctf_threads::automatic, spectrum_.idle_memory());
        } catch (const std::invalid_argument&) {
            // Optics or a search the command line would have refused.
            throw fatal_error(message_stream::standard_error, messages::ctf_settings_refused);
        }
        say(ctf_estimate_text(estimate_, search_));
    }

    void add_flags(std::vector<std::string>& flags) const override {
        // Without a fit the other findings mean nothing, so no-fit stands alone. The other three
        // are independent and can appear together, in this fixed order: a scan both astigmatic and
        // tilted gets those two flags.
        if (estimate_.no_fit) {
            flags.emplace_back("no-fit");
            return;
        }
        if (estimate_.astigmatic) {
            flags.emplace_back("astigmatic");
        }
        if (estimate_.drift) {
            flags.emplace_back("drift");
        }
        if (estimate_.tilted) {
            flags.emplace_back("tilted");
        }
    }

    // Draws from the stored estimate, with no new calculation, and writes to the same path_ that
    // record_member names as the image.
    void write_files(const finished_conversion& done) override {
        write_product_image(path_, done, messages::write_failed(ctf_noun),
                            [&](std::FILE* file) { write_ctf_png(file, estimate_); });
    }

    // Copies the estimate, the optics and the request into a plain ctf_member. Measured figures go
    // through figure(), while the optics and the settings asked for are copied as they are. The
    // flags are not needed here, since the member holds the numbers and the verdict themselves.
    [[nodiscard]] record_json record_member(const std::string& record_file,
                                            const std::vector<std::string>& /*flags*/) const override {
        ctf_member member;
        member.defocus_u_angstrom = figure(estimate_.defocus_u_angstrom);
        member.defocus_v_angstrom = figure(estimate_.defocus_v_angstrom);
        member.defocus_angle_degrees = figure(estimate_.defocus_angle_degrees);
        member.astigmatism_angstrom = figure(estimate_.astigmatism_angstrom);
        member.figure_of_merit = figure(estimate_.figure_of_merit);
        member.max_resolution_angstrom = figure(estimate_.max_resolution_angstrom);
        member.verdict = ctf_verdict_name(estimate_.verdict);
        member.resolution_limit_angstrom = figure(estimate_.resolution_limit_angstrom);
        member.tiles_used = estimate_.tiles_used;
        member.tiles = estimate_.tiles_total;
        member.voltage_kv = optics_.voltage_kv;
        member.cs_mm = optics_.cs_mm;
        member.amp_contrast = optics_.amp_contrast;
        member.pixel_size_angstrom = optics_.angpix;
        member.defocus_range_um = {request_.defocus_min_um, request_.defocus_max_um};
        // This is the fit range the estimate reports, whereas the range the user asked for is kept
        // in settings. The defocus range above comes straight from the request.
        member.fit_range_angstrom = {figure(estimate_.fit_low_angstrom), figure(estimate_.fit_high_angstrom)};
        member.settings = settings_of(request_);
        // The fading with direction and the tilt, where measured.
        if (estimate_.fading_measured) {
            // These members are optional and stay empty when nothing was measured, which to_json
            // writes as null. A plain 0 would read as a measured angle or fading of zero.
            member.drift_angle_degrees = figure(estimate_.drift_angle_degrees);
            member.drift_b_factor_angstrom2 = figure(estimate_.drift_b_factor);
            member.drift_fading = figure(estimate_.drift_fading);
        }
        if (estimate_.tilt_measured) {
            member.tilt_angle_degrees = figure(estimate_.tilt_angle_degrees);
            member.tilt_axis_degrees = figure(estimate_.tilt_axis_degrees);
        }
        // The estimate holds its patches in one flat list, row after row, and the record holds
        // them as a list of rows. With 3 patches across, row 1 and column 2 give index 1 * 3 + 2 =
        // 5. The casts come before the multiplication so that it is done in std::size_t. With no
        // patches down, local_defocus stays empty.
        for (std::int32_t row = 0; row < estimate_.patches_down; ++row) {
            // The reference is good only until the next emplace_back on local_defocus, which may
            // move the rows; it is used within this one turn of the loop.
            std::vector<ctf_member::patch>& patches = member.local_defocus.emplace_back();
            for (std::int32_t column = 0; column < estimate_.patches_across; ++column) {
                const ctf_estimate::patch& patch =
                    estimate_.local_defocus[static_cast<std::size_t>(row) *
                                                static_cast<std::size_t>(estimate_.patches_across) +
                                            static_cast<std::size_t>(column)];
                // A patch that could not be fitted keeps its position but has no defocus, so the
                // grid in the record has no gaps. A patch marked as fitted whose defocus is not
                // finite is recorded as 0.
                patches.push_back(
                    {figure(patch.x), figure(patch.y),
                     patch.fitted ? std::optional<double>(figure(patch.defocus_angstrom)) : std::nullopt});
            }
        }
        member.image = path_in_record(record_file, path_);
        member.frequency = figures(estimate_.curves.frequency);
        member.spectrum = figures(estimate_.curves.spectrum);
        member.fit = figures(estimate_.curves.fit);
        member.correlation = figures(estimate_.curves.correlation);
        // The return type is JSON, so this converts the struct through the to_json defined below.
        return member;
    }

private:
    std::string path_;
    // Kept beside search_ because the record has to state what was asked for.
    ctf_request request_;
    // Not owned: the spectrum belongs to the setup's caller and must outlive this object's use of
    // it.
    power_spectrum& spectrum_;
    ctf_tile_power tiles_;
    ctf_optics optics_;
    ctf_search search_;
    // Holds default values until rows_done() assigns it.
    ctf_estimate estimate_;
};

// The search's options; the microscope's (--voltage, --cs, --amp-contrast)
// are the command line's, for the STAR files too.
constexpr std::array options{
    product_option{.name = "--ctf",
                   .value_name = "FILE.png",
                   .missing = "a file name",
                   .needs = {"--voltage"},
                   .help = "also estimate the CTF (defocus, astigmatism, fit\n"
                           "resolution) and write its diagnostic as a PNG file\n"
                           "(batch: a directory for NAME_ctf.png); needs\n"
                           "--voltage, --cs and a pixel size (--angpix or\n"
                           "--magnification)"},
    product_option{.name = "--defocus-range",
                   .value_name = "MIN:MAX",
                   .missing = "two numbers",
                   .apply = [](product_settings& s, std::string_view option, std::string_view value) -> std::string {
                       // The settings are written only once every test has passed, so a refused
                       // value leaves them as they were. The pair 0.5:5 is taken, 5:0.5 fails
                       // because the second number must be larger, and 1:100 is still taken
                       // because the upper limit is inclusive. The negated tests refuse NaN as
                       // well.
                       const auto range = number_pair(value);
                       if (!range || !(range->first > 0.0) || !(range->second > range->first) ||
                           !(range->second <= max_defocus_um)) {
                           // The 100 in this text repeats max_defocus_um by hand, so the two must
                           // be changed together.
                           return messages::option_needs(option, "MIN:MAX in um, 0 < MIN < MAX <= 100");
                       }
                       s.ctf.defocus_min_um = range->first;
                       s.ctf.defocus_max_um = range->second;
                       // An empty text tells the caller that the value was taken; any other text
                       // is the error to show.
                       return {};
                   },
                   .value_of =
                       [](const product_settings& s) {
                           // Puts the setting back into the MIN:MAX form that apply reads.
                           return number_word(s.ctf.defocus_min_um) + ":" + number_word(s.ctf.defocus_max_um);
                       },
                   .needs = {"--ctf"},
                   .help = "with --ctf: the defocus searched, in um (default\n"
                           "0.5:5)"},
    product_option{.name = "--fit-range",
                   .value_name = "LOW:HIGH",
                   .missing = "two numbers",
                   .apply = [](product_settings& s, std::string_view option, std::string_view value) -> std::string {
                       const auto range = number_pair(value);
                       // The order is the reverse of the defocus range because these are spacings
                       // in angstrom, where a lower resolution is a larger number: 30:5 is taken
                       // and 5:30 is refused. With HIGH above 0 and LOW above HIGH, both are
                       // positive.
                       if (!range || !(range->second > 0.0) || !(range->first > range->second)) {
                           return messages::option_needs(option, "LOW:HIGH in A, LOW > HIGH > 0");
                       }
                       s.ctf.fit_low_angstrom = range->first;
                       s.ctf.fit_high_angstrom = range->second;
                       return {};
                   },
                   .value_of =
                       [](const product_settings& s) {
                           return number_word(s.ctf.fit_low_angstrom) + ":" + number_word(s.ctf.fit_high_angstrom);
                       },
                   .needs = {"--ctf"},
                   .help = "with --ctf: the resolutions fitted, in A (default\n"
                           "30:5)"},
    product_option{.name = "--max-astigmatism",
                   .value_name = "A",
                   .missing = "a number",
                   .apply = [](product_settings& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<decimal> number = decimal_number(value);
                       // Infinity passes the test for 0 or more, so it needs a test of its own;
                       // NaN already fails the negated comparison.
                       if (!number || !(number->value >= 0.0) || std::isinf(number->value)) {
                           return messages::option_needs(option, "a number of 0 or more");
                       }
                       // Adding 0.0 turns a negative zero into a plain zero. An input of -0 passes
                       // the test above, since -0.0 >= 0.0 holds, and would otherwise keep its
                       // sign in the stored setting. The drift and tilt limits below do the same.
                       s.ctf.max_astigmatism_angstrom = number->value + 0.0;
                       return {};
                   },
                   .value_of = [](const product_settings& s) { return number_word(s.ctf.max_astigmatism_angstrom); },
                   .needs = {"--ctf"},
                   .help = "with --ctf: flag a scan astigmatic above A angstrom\n"
                           "(default 1000)"},
    product_option{.name = "--max-drift",
                   .value_name = "F",
                   .missing = "a number",
                   .apply = [](product_settings& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<decimal> number = decimal_number(value);
                       // Both ends are allowed, and the upper bound shuts out infinity without a
                       // separate test.
                       if (!number || !(number->value >= 0.0 && number->value <= 1.0)) {
                           return messages::option_needs(option, "a number from 0 to 1");
                       }
                       s.ctf.max_drift = number->value + 0.0;
                       return {};
                   },
                   .value_of = [](const product_settings& s) { return number_word(s.ctf.max_drift); },
                   .needs = {"--ctf"},
                   .help = "with --ctf: flag a scan drift when its rings lose\n"
                           "more than F of their strength in one direction\n"
                           "at the fit's resolution (default 0.5)"},
    product_option{.name = "--max-tilt",
                   .value_name = "DEG",
                   .missing = "a number",
                   .apply = [](product_settings& s, std::string_view option, std::string_view value) -> std::string {
                       const std::optional<decimal> number = decimal_number(value);
                       // Here the upper end is left out: 89.9 is taken and 90 is refused.
                       if (!number || !(number->value >= 0.0 && number->value < 90.0)) {
                           return messages::option_needs(option, "a number from 0 to less than 90");
                       }
                       s.ctf.max_tilt_degrees = number->value + 0.0;
                       return {};
                   },
                   .value_of = [](const product_settings& s) { return number_word(s.ctf.max_tilt_degrees); },
                   .needs = {"--ctf"},
                   .help = "with --ctf: flag a scan tilted above DEG degrees of\n"
                           "specimen tilt (default 5)"},
};

}  // namespace

// The key names are a contract with from_json, and those of the settings and the optics with
// same_settings too. A key renamed here alone would be read back as missing.
void to_json(record_json& json, const ctf_member& member) {
    json = record_json::object();
    json["defocus_u_angstrom"] = member.defocus_u_angstrom;
    json["defocus_v_angstrom"] = member.defocus_v_angstrom;
    json["defocus_angle_degrees"] = member.defocus_angle_degrees;
    json["astigmatism_angstrom"] = member.astigmatism_angstrom;
    json["figure_of_merit"] = member.figure_of_merit;
    json["max_resolution_angstrom"] = member.max_resolution_angstrom;
    json["verdict"] = member.verdict;
    json["resolution_limit_angstrom"] = member.resolution_limit_angstrom;
    json["tiles_used"] = member.tiles_used;
    json["tiles"] = member.tiles;
    json["voltage_kv"] = member.voltage_kv;
    json["cs_mm"] = member.cs_mm;
    json["amp_contrast"] = member.amp_contrast;
    json["pixel_size_angstrom"] = member.pixel_size_angstrom;
    json["defocus_range_um"] = record_json::array({member.defocus_range_um[0], member.defocus_range_um[1]});
    json["fit_range_angstrom"] = record_json::array({member.fit_range_angstrom[0], member.fit_range_angstrom[1]});
    // The fading with direction and the tilt: null where not measured.
    const auto or_null = [](const std::optional<double>& value) {
        // Both branches build a record_json because the two sides of the conditional need a common
        // type.
        return value ? record_json(*value) : record_json(nullptr);
    };
    json["drift_angle_degrees"] = or_null(member.drift_angle_degrees);
    json["drift_b_factor_angstrom2"] = or_null(member.drift_b_factor_angstrom2);
    json["drift_fading"] = or_null(member.drift_fading);
    json["tilt_angle_degrees"] = or_null(member.tilt_angle_degrees);
    json["tilt_axis_degrees"] = or_null(member.tilt_axis_degrees);
    // Starting from an explicit array makes a scan without patches give an empty list; a default
    // JSON value would be null.
    record_json rows = record_json::array();
    for (const std::vector<ctf_member::patch>& row : member.local_defocus) {
        record_json patches = record_json::array();
        for (const ctf_member::patch& patch : row) {
            record_json entry = record_json::object();
            entry["x"] = patch.x;
            entry["y"] = patch.y;
            entry["defocus"] = or_null(patch.defocus);
            patches.push_back(std::move(entry));
        }
        rows.push_back(std::move(patches));
    }
    json["local_defocus_angstrom"] = std::move(rows);
    // A member read from a record without complete settings has none, and the key is then left out
    // altogether. same_settings takes a missing key as a mismatch.
    if (member.settings) {
        json["settings"] = settings_json(*member.settings);
    }
    set_name_member(json, "image", member.image.value_or(""));
    // The new entry starts as null and becomes an object when the first key is assigned through
    // the reference.
    record_json& curves = json["curves"];
    curves["frequency_per_angstrom"] = member.frequency;
    curves["spectrum"] = member.spectrum;
    curves["fit"] = member.fit;
    curves["correlation"] = member.correlation;
}

// Reads with differing strictness. The main figures and optics go through required_number_in; the
// counts, ranges, verdict and settings fall back to defaults when missing or malformed; the drift,
// tilt, patches and curves may be absent or null but throw when they have the wrong type.
void from_json(const nlohmann::json& json, ctf_member& member) {
    // The lenient reads below simply assign nothing when a key is missing, so without this reset a
    // reused member would keep values from an earlier record.
    member = ctf_member{};
    member.defocus_u_angstrom = required_number_in(json, "defocus_u_angstrom");
    member.defocus_v_angstrom = required_number_in(json, "defocus_v_angstrom");
    member.defocus_angle_degrees = required_number_in(json, "defocus_angle_degrees");
    member.astigmatism_angstrom = required_number_in(json, "astigmatism_angstrom");
    member.figure_of_merit = required_number_in(json, "figure_of_merit");
    member.max_resolution_angstrom = required_number_in(json, "max_resolution_angstrom");
    member.voltage_kv = required_number_in(json, "voltage_kv");
    member.cs_mm = required_number_in(json, "cs_mm");
    member.amp_contrast = required_number_in(json, "amp_contrast");
    member.image = name_in(json, "image");
    // Accepts only integers that the JSON library holds as unsigned, which is how it parses whole
    // numbers without a sign. So 12 gives 12, while -1, 12.0, a string or a missing key gives 0.
    const auto count = [&json](const char* key) -> std::uint64_t {
        const auto found = json.find(key);
        return found != json.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    member.tiles_used = count("tiles_used");
    member.tiles = count("tiles");
    member.pixel_size_angstrom = number_in(json, "pixel_size_angstrom").value_or(0.0);
    // Leaves the default range alone unless the entry is an array of exactly two numbers. The size
    // is tested before the elements are touched.
    const auto pair = [&json](const char* key, std::array<double, 2>& values) {
        const auto found = json.find(key);
        if (found != json.end() && found->is_array() && found->size() == 2 && (*found)[0].is_number() &&
            (*found)[1].is_number()) {
            values = {(*found)[0].get<double>(), (*found)[1].get<double>()};
        }
    };
    pair("defocus_range_um", member.defocus_range_um);
    pair("fit_range_angstrom", member.fit_range_angstrom);
    // The verdict, the limit and the settings: none in a record from before
    // them, and a verdict of another name none either.
    if (const auto verdict = json.find("verdict"); verdict != json.end() && verdict->is_string()) {
        // The name is looked up and then taken from the verdict found, so the member ends up only
        // with names this program knows.
        if (const std::optional<ctf_verdict> named = ctf_verdict_named(verdict->get<std::string>())) {
            member.verdict = ctf_verdict_name(*named);
        }
    }
    member.resolution_limit_angstrom = number_in(json, "resolution_limit_angstrom").value_or(0.0);
    // The settings are read all or nothing. They are gathered in a local value and handed over
    // only when all five entries are readable, so a half-read set can never pass for what the user
    // asked.
    if (const auto settings = json.find("settings"); settings != json.end() && settings->is_object()) {
        ctf_member::settings_asked asked;
        // Unlike the pair reader above, this one reports failure, because one unreadable range has
        // to discard the whole set.
        const auto settings_pair = [&settings](const char* key, std::array<double, 2>& values) {
            const auto found = settings->find(key);
            if (found == settings->end() || !found->is_array() || found->size() != 2 || !(*found)[0].is_number() ||
                !(*found)[1].is_number()) {
                return false;
            }
            values = {(*found)[0].get<double>(), (*found)[1].get<double>()};
            return true;
        };
        const std::optional<double> astigmatism = number_in(*settings, "max_astigmatism_angstrom");
        const std::optional<double> drift = number_in(*settings, "max_drift");
        const std::optional<double> tilt = number_in(*settings, "max_tilt_degrees");
        // The two calls fill asked while they test it, and the three optionals are tested before
        // they are dereferenced in the block below.
        if (settings_pair("defocus_range_um", asked.defocus_range_um) &&
            settings_pair("fit_range_angstrom", asked.fit_range_angstrom) && astigmatism && drift && tilt) {
            asked.max_astigmatism_angstrom = *astigmatism;
            asked.max_drift = *drift;
            asked.max_tilt_degrees = *tilt;
            member.settings = asked;
        }
    }
    // The fading and the tilt: absent or null, not measured; anything but a
    // number, an unreadable member.
    const auto optional_number = [&json](const char* key, std::optional<double>& value) {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null()) {
            return;
        }
        if (!found->is_number()) {
            throw unreadable_member();
        }
        value = found->get<double>();
    };
    optional_number("drift_angle_degrees", member.drift_angle_degrees);
    optional_number("drift_b_factor_angstrom2", member.drift_b_factor_angstrom2);
    optional_number("drift_fading", member.drift_fading);
    optional_number("tilt_angle_degrees", member.tilt_angle_degrees);
    optional_number("tilt_axis_degrees", member.tilt_axis_degrees);
    // An absent or null grid leaves local_defocus empty, but a grid, row or patch of the wrong
    // type throws. By then member may be partly filled, so a caller that catches the exception
    // should not use it.
    if (const auto rows = json.find("local_defocus_angstrom"); rows != json.end() && !rows->is_null()) {
        if (!rows->is_array()) {
            throw unreadable_member();
        }
        for (const nlohmann::json& row : *rows) {
            if (!row.is_array()) {
                throw unreadable_member();
            }
            std::vector<ctf_member::patch>& patches = member.local_defocus.emplace_back();
            for (const nlohmann::json& entry : row) {
                if (!entry.is_object()) {
                    throw unreadable_member();
                }
                // The patch is added first and filled through the reference, which holds until the
                // next patch is appended to this row.
                ctf_member::patch& patch = patches.emplace_back();
                patch.x = required_number_in(entry, "x");
                patch.y = required_number_in(entry, "y");
                // A missing or null defocus marks a patch that was not fitted, the counterpart of
                // the null that to_json writes. The position is required either way.
                const auto defocus = entry.find("defocus");
                if (defocus != entry.end() && !defocus->is_null()) {
                    if (!defocus->is_number()) {
                        throw unreadable_member();
                    }
                    patch.defocus = defocus->get<double>();
                }
            }
        }
    }
    // Without this entry the four curves stay empty, and the rest of the member is still usable.
    if (const auto curves = json.find("curves"); curves != json.end() && !curves->is_null()) {
        if (!curves->is_object()) {
            throw unreadable_member();
        }
        member.frequency = numbers_in(*curves, "frequency_per_angstrom");
        member.spectrum = numbers_in(*curves, "spectrum");
        member.fit = numbers_in(*curves, "fit");
        member.correlation = numbers_in(*curves, "correlation");
    }
}

// The address of this object is its identity: the job's output paths are looked up by
// &ctf_product, so a copy would not find them. The option table it refers to is a constant with
// static storage and lives as long as the program.
const product_kind ctf_product{
    .member = "ctf",
    // Records from before the estimate have no such member.
    .null_when_absent = false,
    .options = options,
    .file = product_file{.suffix = "_ctf.png", .order = 3},
    .noun = ctf_noun,
    .needs_pixel_size = messages::ctf_needs_pixel_size,
    .reads_microscope = true,
    // The spectrum's tiles need room in the output image (after --bin), and
    // the estimate a pixel size.
    .check =
        [](const conversion_job& job, const scan_header& header, const output_geometry& output) {
            // A side of 0 means that no tile fits the output image. The message takes its option
            // name from the first entry of the table, so --ctf has to stay first.
            if (spectrum_tile_side(output) == 0) {
                throw fatal_error(message_stream::standard_output,
                                  messages::image_too_small(options[0].name, spectrum_tile_min));
            }
            // This is the same function the constructor uses, so the check and the estimate work
            // from the same pixel size.
            if (!output_angpix(job.options, header)) {
                throw fatal_error(message_stream::standard_output, messages::ctf_no_pixel_size);
            }
        },
    .make = [](const product_setup& setup) -> std::unique_ptr<product> { return std::make_unique<ctf_made>(setup); },
    .read_back = [](const nlohmann::json& members) { return read_back_as<ctf_member>(members, ctf_product); },
    // The settings and the optics (the pixel size follows from the options
    // and the header, which are compared on their own).
    .same_settings =
        [](const conversion_job& job, const record_json& member) {
            // Looking up a key in a value that is not an object gives end(), so the lookup may
            // stand before the is_object test; the iterator is dereferenced only after both tests.
            // The settings must match key for key and number for number, so a change such as
            // --max-tilt from 5 to 6 is enough to make the result false, even though it only moves
            // a limit.
            const auto settings = member.find("settings");
            return member.is_object() && settings != member.end() &&
                   *settings == settings_json(settings_of(job.settings.ctf)) &&
                   same_number(member, "voltage_kv", job.optics.voltage_kv) &&
                   same_number(member, "cs_mm", job.optics.cs_mm) &&
                   same_number(member, "amp_contrast", job.optics.amplitude_contrast);
        },
    .settings = "CTF settings",
};

}  // namespace dorvex
