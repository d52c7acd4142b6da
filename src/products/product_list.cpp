/*
 * Keeps the fixed table of products and drives the ones a job wants through a run. A product_set
 * makes them in its constructor, then passes each phase on in list order: stages, the end of the
 * rows, files and record members. rows_done gathers the flags that add_members later gives to each
 * product, so it has to come first.
 */
#include "product_list.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "ctf_product.hpp"
#include "histogram_product.hpp"
#include "messages.hpp"
#include "preview_product.hpp"
#include "quality_product.hpp"
#include "reporter.hpp"
#include "spectrum_product.hpp"

namespace dorvex {
namespace {

// In the order of their members in the record, one product a line.
// clang-format off
constexpr std::array kinds{
    &quality_product,
    &spectrum_product,
    &preview_product,
    &ctf_product,
    &histogram_product,
};
// clang-format on

}  // namespace

std::span<const product_kind* const> product_kinds() noexcept {
    return kinds;
}

// Sorted once, on the first call, and kept for the life of the program, so the span stays valid.
// Kinds without a file are left out because the comparison reads the file's order.
std::span<const product_kind* const> products_with_files() {
    static const std::vector<const product_kind*> with_files = [] {
        std::vector<const product_kind*> list;
        for (const product_kind* kind : kinds) {
            if (kind->file) {
                list.push_back(kind);
            }
        }
        std::sort(list.begin(), list.end(), in_file_order{});
        return list;
    }();
    return with_files;
}

void check_products(const conversion_job& job, const scan_header& header, const output_geometry& output) {
    for (const product_kind* kind : kinds) {
        if (kind->check != nullptr && wanted(*kind, job)) {
            kind->check(job, header, output);
        }
    }
}

// `setup` lasts only as long as this constructor, so a product must take what it needs from it and
// not keep a reference to it. The list is held as a span, so its array must outlive the set.
// `make` is called unchecked: a kind that can be wanted has to provide it.
product_set::product_set(const conversion_job& job, const scan_header& header, const output_geometry& output,
                         std::span<const product_kind* const> list)
    : kinds_(list), spectrum_(output) {
    const product_setup setup{job, header, output, spectrum_};
    for (const product_kind* kind : kinds_) {
        if (wanted(*kind, job)) {
            made_.emplace_back(kind, kind->make(setup));
        }
    }
}

product_set::~product_set() {
    spectrum_.stop_worker();
}

void product_set::add_stages(row_pipeline& pipeline) {
    for (auto& [kind, made] : made_) {
        made->add_stages(pipeline);
    }
    // Comes last so that a spectrum first requested in a product's add_stages is still picked up,
    // and it is added once however many products share it.
    spectrum_.add_stage(pipeline);
}

void product_set::rows_done(bool verdict) {
    for (auto& [kind, made] : made_) {
        made->rows_done();
    }
    // A second loop, so that every product has finished its work on the image before any flag is
    // collected. Flags are appended, so a repeated call would list them twice.
    for (const auto& [kind, made] : made_) {
        made->add_flags(flags_);
    }
    // `verdict` controls only the printed line; the flags are kept for the record either way.
    if (verdict && !flags_.empty()) {
        say(messages::flagged(flags_));
    }
}

void product_set::write_files(const finished_conversion& done) {
    for (auto& [kind, made] : made_) {
        made->write_files(done);
    }
}

void product_set::add_members(record_json& members, const std::string& record_file) const {
    // Walks the full list and not just the products made, so that an unmade one can still get its
    // null in its proper place. Entries are matched by the kind's address.
    for (const product_kind* kind : kinds_) {
        const auto made =
            std::find_if(made_.begin(), made_.end(), [&](const auto& entry) { return entry.first == kind; });
        if (made != made_.end()) {
            record_json member = made->second->record_member(record_file, flags_);
            // A member that is a text is a file's name (the preview's).
            if (member.is_string()) {
                set_name_member(members, std::string(kind->member), member.get<std::string>());
            } else {
                members[std::string(kind->member)] = std::move(member);
            }
        } else if (kind->null_when_absent) {
            members[std::string(kind->member)] = nullptr;
        }
    }
}

}  // namespace dorvex
