/*
 * Counts pixels at the ends of the range and measures the spread of the rows, then turns the
 * result into flags and a record member. The rows feed quality_ as a stage; rows_done freezes its
 * totals into report_, which add_flags and record_member read. Before rows_done, report_ holds no
 * figures of the scan.
 */
#include "quality_product.hpp"

#include <cmath>
#include <cstdio>

#include "messages.hpp"
#include "scan_quality.hpp"

namespace dorvex {
namespace {

class quality_made final : public product {
public:
    // The inversion setting lets the counts refer to the scan, not the output: with it on, a
    // converted 0xFFFF counts in at_zero.
    explicit quality_made(const product_setup& setup) : quality_(setup.header, setup.job.options.invert) {}

    void add_stages(row_pipeline& pipeline) override { pipeline.add_stage(quality_); }

    void rows_done() override { report_ = quality_.report(); }

    void add_flags(std::vector<std::string>& flags) const override {
        for (const std::string_view flag : report_.flags()) {
            flags.emplace_back(flag);
        }
    }

    // The scan's own figures beside its flags, so that a reader can apply
    // thresholds of its own.
    // Every product's flags are listed here.
    [[nodiscard]] record_json record_member(const std::string& /*record_file*/,
                                            const std::vector<std::string>& flags) const override {
        record_json member = record_json::object();
        member["at_zero"] = report_.at_zero;
        member["at_full"] = report_.at_full;
        // Null when there were no pixels to measure, or when the value is not finite, which JSON
        // cannot express as a number.
        member["rms"] = report_.rms && std::isfinite(*report_.rms) ? record_json(static_cast<double>(*report_.rms))
                                                                   : record_json(nullptr);
        // Set even when no flag was raised, so readers find an empty list.
        member["flags"] = record_json::array();
        for (const std::string& flag : flags) {
            member["flags"].push_back(flag);
        }
        return member;
    }

private:
    scan_quality quality_;
    quality_report report_;
};

}  // namespace

// Writes no file of its own, so it has no refusals; its results leave through the record and the
// flags.
const product_kind quality_product{
    .member = "quality",
    .null_when_absent = true,
    .file = std::nullopt,
    .refusals = {},
    .directory_unusable = {},
    .wanted = [](const conversion_job& job) { return job.record_file.has_value(); },
    .check = nullptr,
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<quality_made>(setup);
    },
};

}  // namespace dorvex
