/*
 * Judges the scan from its rows and puts the result in the record, without writing a file of its
 * own. The stage sees the rows, rows_done stores its report, and the flags and the record member
 * are both taken from that stored report. The JSON functions below write the member and read it
 * back for the index.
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
    explicit quality_made(const product_setup& setup) : quality_(setup.header, setup.job.options.invert) {}

    void add_stages(row_pipeline& pipeline) override { pipeline.add_stage(quality_); }

    // Must run before add_flags and record_member, which would otherwise see a default report.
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
        // The rms starts as none and is filled only when finite, since JSON has no form for
        // infinity or NaN.
        quality_member member{report_.at_zero, report_.at_full, std::nullopt, flags};
        if (report_.rms && std::isfinite(*report_.rms)) {
            member.rms = static_cast<double>(*report_.rms);
        }
        // Converted to JSON by the to_json below.
        return member;
    }

private:
    scan_quality quality_;
    quality_report report_;
};

}  // namespace

void to_json(record_json& json, const quality_member& member) {
    json = record_json::object();
    json["at_zero"] = member.at_zero;
    json["at_full"] = member.at_full;
    // Written as null when there is none, so the key is present in each member.
    json["rms"] = member.rms ? record_json(*member.rms) : record_json(nullptr);
    json["flags"] = member.flags;
}

// Lenient about the figures and strict about the flags: a bad count or rms falls back to a
// default, while flags of the wrong shape make the member unreadable.
void from_json(const nlohmann::json& json, quality_member& member) {
    member = quality_member{};
    if (!json.is_object()) {
        throw unreadable_member();
    }
    const auto count = [&json](const char* key) -> std::uint64_t {
        const auto found = json.find(key);
        // Only a non-negative integer counts: -3, 2.0 or a missing key all give 0.
        return found != json.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    };
    member.at_zero = count("at_zero");
    member.at_full = count("at_full");
    member.rms = number_in(json, "rms");
    const auto flags = json.find("flags");
    // A member without flags is accepted and leaves the list empty.
    if (flags == json.end() || flags->is_null()) {
        return;
    }
    if (!flags->is_array()) {
        throw unreadable_member();
    }
    for (const nlohmann::json& flag : *flags) {
        // One entry that is not a text rejects the member; read_back_as catches this and marks the
        // reading unreadable.
        if (!flag.is_string()) {
            throw unreadable_member();
        }
        member.flags.push_back(flag.get<std::string>());
    }
}

// With no file to be asked for by, the product is wanted exactly when the job writes a record.
// Runs without it hold the member as null.
const product_kind quality_product{
    .member = "quality",
    .null_when_absent = true,
    .wanted = [](const conversion_job& job) { return job.record_file.has_value(); },
    .make = [](const product_setup& setup) -> std::unique_ptr<product> {
        return std::make_unique<quality_made>(setup);
    },
    .read_back = [](const nlohmann::json& members) { return read_back_as<quality_member>(members, quality_product); },
};

}  // namespace dorvex
