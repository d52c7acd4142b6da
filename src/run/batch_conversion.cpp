#include "batch_conversion.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>
#include <set>
#include <utility>

#include "archive_index.hpp"
#include "conversion_run.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "output_file.hpp"
#include "product_list.hpp"
#include "reporter.hpp"
#include "scan_list.hpp"
#include "scan_names.hpp"
#include "scan_record.hpp"

namespace dorvex {
namespace {

void refuse_unusable_directory(const std::string& directory, std::string_view message) {
    struct stat status {};
    if (::stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::access(directory.c_str(), W_OK | X_OK) != 0) {
        throw fatal_error(message_stream::standard_error, message);
    }
}

// Whether the scan has a header by either name. A link to nothing counts:
// the scan is then refused in its turn, like one whose files go before it.
bool has_header_name(const std::string& base) {
    struct stat status {};
    return std::any_of(header_suffixes.begin(), header_suffixes.end(), [&](std::string_view suffix) {
        return ::lstat((base + std::string(suffix)).c_str(), &status) == 0;
    });
}

// The files a scan may read: whichever of its four names exist.
void add_scan_files(const std::string& base, std::set<std::pair<dev_t, ino_t>>& inputs) {
    for (const auto* suffixes : {&header_suffixes, &image_suffixes}) {
        for (const std::string_view suffix : *suffixes) {
            struct stat status {};
            if (::stat((base + std::string(suffix)).c_str(), &status) == 0) {
                inputs.emplace(status.st_dev, status.st_ino);
            }
        }
    }
}

bool same_directory(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

bool is_input(const std::string& path, const std::set<std::pair<dev_t, ino_t>>& inputs) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && inputs.contains({status.st_dev, status.st_ino});
}

// Every refusal of the batch as a whole, before any scan is converted.
void check_batch(const batch_job& batch, const std::vector<batch_scan>& scans) {
    refuse_unusable_directory(batch.outdir, messages::outdir_unusable);
    for (const auto& [kind, directory] : batch.product_dirs) {
        refuse_unusable_directory(directory, messages::directory_unusable(kind->noun));
    }
    std::set<std::string> names;
    std::set<std::pair<dev_t, ino_t>> inputs;
    for (const batch_scan& scan : scans) {
        if (scan.name.empty() || scan.name == "." || scan.name == "..") {
            throw fatal_error(message_stream::standard_error, messages::not_a_scan(scan.word));
        }
        if (!has_header_name(scan.base)) {
            throw fatal_error(message_stream::standard_error, messages::no_scan_header(scan.word));
        }
        if (!names.insert(scan.name).second) {
            throw fatal_error(message_stream::standard_error, messages::same_name_twice(scan.name));
        }
        add_scan_files(scan.base, inputs);
    }
    for (const batch_scan& scan : scans) {
        for (const std::string& output :
             {output_path(batch.outdir, scan.name, mrc_suffix), output_path(batch.outdir, scan.name, record_suffix)}) {
            if (is_input(output, inputs) || is_input(temporary_path(output), inputs)) {
                throw fatal_error(message_stream::standard_error, messages::output_over_input);
            }
        }
    }
    // Products sharing a directory: the spectrum of "a" (a_ps.png) and the
    // preview of a scan named "a_ps" would be one file. Each product's files
    // are checked against the inputs and the files of the products before it
    // in the same directory.
    for (auto product = batch.product_dirs.begin(); product != batch.product_dirs.end(); ++product) {
        const auto& [file, directory] = *product;
        std::set<std::string> earlier_names;
        for (auto earlier = batch.product_dirs.begin(); earlier != product; ++earlier) {
            if (same_directory(earlier->second, directory)) {
                for (const batch_scan& scan : scans) {
                    earlier_names.insert(output_name(scan.name, earlier->first->file->suffix));
                }
            }
        }
        const std::string refusal = messages::file_over_file(file->noun);
        const std::string_view suffix = file->file->suffix;
        for (const batch_scan& scan : scans) {
            const std::string path = output_path(directory, scan.name, suffix);
            if (is_input(path, inputs) || is_input(temporary_path(path), inputs) ||
                earlier_names.contains(output_name(scan.name, suffix))) {
                throw fatal_error(message_stream::standard_error, refusal);
            }
        }
    }
}

// Why a scan whose output or record is there is converted again, or nothing
// when it is left alone: its record shows this scan (its image and header
// as they are now) converted with these options and products, and its set
// whole.
std::optional<std::string> reason_to_convert_again(const conversion_job& job) {
    const std::string& record = *job.record_file;
    const record_verdict verdict =
        match_scan_record(record, job.options, identify_scan(job.infile), job.products, &job);
    switch (verdict.match) {
        case record_match::same:
            return std::nullopt;
        case record_match::missing:
            return std::string(messages::no_record);
        case record_match::unreadable:
            return messages::record_unreadable(record);
        case record_match::options_differ:
            return messages::differs_from("options", record);
        case record_match::products_differ:
            return messages::differs_from("products", record);
        case record_match::image_differs:
            return messages::differs_from("image", record);
        case record_match::header_differs:
            return messages::differs_from("header", record);
        case record_match::set_incomplete:
            return verdict.file.empty() ? messages::record_lists_no_files(record)
                                        : messages::set_incomplete(record, verdict.file);
        case record_match::set_changed:
            return messages::set_changed(record, verdict.file);
        case record_match::settings_differ:
            return messages::differs_from(verdict.file, record);
    }
    return std::nullopt;
}

// The files of the scan's set this run would write: the leftovers of a
// killed run may be at their temporary names.
std::vector<std::string> scan_set(const conversion_job& job) {
    std::vector<std::string> paths{job.outfile};
    for (const auto& [file, path] : job.products) {
        paths.push_back(path);
    }
    return paths;
}

// Scan after scan the same buffers are made and freed (bands of rows, the
// spectrum's arrays, a picture's rows): kept by the allocator rather than
// given back to the system at each free, the next scan reuses pages already
// faulted in instead of thousands of fresh ones (a tenth of a second a scan
// of 2048 x 2048 with --spectrum, on a virtual machine). The process's
// memory stays that of its largest scan.
void keep_freed_memory() noexcept {
    constexpr int largest_mapped_alone = 256 << 20;  // bytes; larger blocks are mapped alone, as before
    (void)::mallopt(M_MMAP_THRESHOLD, largest_mapped_alone);
    (void)::mallopt(M_TRIM_THRESHOLD, 2 * largest_mapped_alone);
}

}  // namespace

batch_scan batch_scan_of(const std::string& word) {
    batch_scan scan;
    scan.word = word;
    scan.base = scan_base_of(word);
    scan.name = scan_name_of(scan.base);
    return scan;
}

int run_batch(const batch_job& batch) {
    // The command line's words, then the list's: all of them are read and
    // checked before the first scan is converted.
    std::vector<std::string> listed;
    for (const std::string& list : batch.files_from) {
        std::vector<std::string> words = read_scan_list(list, batch.null_separated);
        listed.insert(listed.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    }
    std::vector<batch_scan> scans;
    scans.reserve(batch.scans.size() + listed.size());
    for (const std::vector<std::string>* words : {&batch.scans, &std::as_const(listed)}) {
        for (const std::string& word : *words) {
            scans.push_back(batch_scan_of(word));
        }
    }
    listed = {};
    check_batch(batch, scans);
    keep_freed_memory();

    std::size_t converted = 0;
    std::size_t skipped = 0;
    std::size_t failed = 0;
    for (std::size_t index = 0; index < scans.size(); ++index) {
        const batch_scan& scan = scans[index];
        conversion_job job;
        job.infile = scan.base;
        job.outfile = output_path(batch.outdir, scan.name, mrc_suffix);
        for (const auto& [kind, directory] : batch.product_dirs) {
            job.products[kind] = output_path(directory, scan.name, kind->file->suffix);
        }
        job.record_file = output_path(batch.outdir, scan.name, record_suffix);
        job.options = batch.options;
        job.settings = batch.settings;
        job.optics = batch.optics.value_or(relion_optics{});
        job.publishing = output_publishing::atomic;
        job.flush_each_row = false;
        job.skip_existing = batch.skip_existing;

        // A scan another run is converting now is looked at once that run
        // is done, and skipped then if it made the same set.
        if (batch.skip_existing && !being_written(*job.record_file) &&
            (::access(job.outfile.c_str(), F_OK) == 0 || ::access(job.record_file->c_str(), F_OK) == 0)) {
            const std::optional<std::string> reason = reason_to_convert_again(job);
            if (!reason) {
                // What killed runs left goes, unless a run is at the scan now.
                tidy_temporaries(*job.record_file, scan_set(job));
                say(messages::batch_announcement(index + 1, scans.size(), scan.name,
                                                 messages::exists_skipped(job.outfile)));
                ++skipped;
                continue;
            }
            // Converted again, unless another run makes the same set while
            // this one waits for it: that is looked at again then.
            say(messages::batch_announcement(index + 1, scans.size(), scan.name, messages::converted_again(*reason)));
        } else {
            say(messages::batch_announcement(index + 1, scans.size(), scan.name, {}));
        }
        try {
            switch (run_conversion(job)) {
                case run_outcome::converted:
                    ++converted;
                    break;
                case run_outcome::skipped:
                    say(messages::exists_skipped(job.outfile) + "\n");
                    ++skipped;
                    break;
                case run_outcome::close_failed:
                    report(fatal_error(message_stream::standard_error, messages::close_failed));
                    ++failed;
                    break;
            }
        } catch (const fatal_error& error) {
            report(error);
            ++failed;
        } catch (const std::bad_alloc&) {
            report(no_memory_error());
            ++failed;
        }
    }
    say(messages::batch_counts(converted, skipped, failed));

    // The index of the whole directory, this run's scans and every earlier
    // one's: rewritten by every run, even one that converted nothing.
    try {
        for (const std::string& note : write_archive_index(batch.outdir, batch.optics)) {
            report(fatal_error(message_stream::standard_error, note));
        }
    } catch (const fatal_error& error) {
        report(error);
        return 1;
    } catch (const std::bad_alloc&) {
        report(no_memory_error());
        return 1;
    }
    return failed > 0 ? 1 : 0;
}

}  // namespace dorvex
