#include "conversion_run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "conversion_label.hpp"
#include "density_stats.hpp"
#include "fatal_error.hpp"
#include "file_checksum.hpp"
#include "messages.hpp"
#include "mrc_header_writer.hpp"
#include "mrc_layout.hpp"
#include "output_file.hpp"
#include "product_list.hpp"
#include "row_input.hpp"
#include "row_pipeline.hpp"
#include "row_streams.hpp"
#include "scan_header_reader.hpp"
#include "scan_names.hpp"
#include "scan_record.hpp"
#include "stop_request.hpp"

namespace dorvex {
namespace {

// The scan's two files, opened for reading, and their names as opened.
struct scan_files {
    file_handle hdr_file;
    file_handle img_file;
    std::string hdr_path;
    std::string img_path;
    image_identity image;                          // the image as opened, for the record
    std::optional<std::uint64_t> header_checksum;  // of the header's bytes, for the record
};

// The scan's file by the first of its names that opens.
file_handle open_input(const std::string& infile, const std::array<std::string_view, 2>& suffixes,
                       std::string_view missing, std::string& opened) {
    for (const std::string_view suffix : suffixes) {
        opened = infile;
        opened += suffix;
        if (std::FILE* stream = std::fopen(opened.c_str(), "r")) {
            return file_handle(stream);
        }
    }
    throw fatal_error(message_stream::standard_error, missing);
}

// With `recorded`, the header's bytes are read once more, without moving
// the stream, for their checksum.
scan_files open_scan(const std::string& infile, bool recorded) {
    scan_files scan;
    scan.hdr_file = open_input(infile, header_suffixes, messages::no_header, scan.hdr_path);
    scan.img_file = open_input(infile, image_suffixes, messages::no_image, scan.img_path);
    struct stat image {};
    if (::fstat(fileno(scan.img_file.get()), &image) == 0) {
        scan.image = identify_image(image);
    }
    if (recorded) {
        scan.header_checksum = checksum_of_file(fileno(scan.hdr_file.get()));
    }
    return scan;
}

// Every file of the scan's set that this run writes, the record's last.
std::vector<std::string> set_paths(const conversion_job& job) {
    std::vector<std::string> paths{job.outfile};
    for (const auto& [file, path] : job.products) {
        paths.push_back(path);
    }
    if (job.record_file) {
        paths.push_back(*job.record_file);
    }
    return paths;
}

// In a sticky directory only a file's owner (or the directory's, or root)
// may remove or replace it: the files of the set there that this run could
// not replace, another user's.
std::vector<std::string> others_files_held_by_sticky(const std::vector<std::string>& paths) {
    std::vector<std::string> held;
    const uid_t user = ::geteuid();
    if (user == 0) {
        return held;
    }
    for (const std::string& path : paths) {
        struct stat file {};
        struct stat directory {};
        const std::string parent = std::filesystem::path(path).parent_path().string();
        if (::lstat(path.c_str(), &file) == 0 && file.st_uid != user &&
            ::stat(parent.empty() ? "." : parent.c_str(), &directory) == 0 && (directory.st_mode & S_ISVTX) != 0 &&
            directory.st_uid != user) {
            held.push_back(path);
        }
    }
    return held;
}

const target_refusals output_refusals{
    std::string(messages::output_over_input),
    std::string(messages::output_over_stream),
    std::string(messages::output_is_pipe),
};

const target_refusals record_refusals{
    std::string(messages::record_over_file),
    std::string(messages::record_over_stream),
    std::string(messages::record_is_pipe),
};

// Refuses a path that names (by name, hard link or symbolic link) one of
// the open scan files, the regular file that standard output or error goes
// to, or a pipe or socket (which would block the open, or could not take
// the header at the start). A character device such as /dev/null is fine.
void refuse_unsafe_target(const std::string& path, std::initializer_list<std::FILE*> inputs,
                          const target_refusals& refusals) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) {
        return;  // nothing there yet, so nothing that could be one of these
    }
    for (std::FILE* input : inputs) {
        struct stat opened {};
        if (::fstat(fileno(input), &opened) == 0 && same_file(opened, target)) {
            throw fatal_error(message_stream::standard_error, refusals.overwrites_input);
        }
    }
    if (S_ISREG(target.st_mode)) {
        for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            struct stat opened {};
            if (::fstat(stream, &opened) == 0 && same_file(opened, target)) {
                throw fatal_error(message_stream::standard_error, refusals.overwrites_stream);
            }
        }
    }
    if (S_ISFIFO(target.st_mode) || S_ISSOCK(target.st_mode)) {
        throw fatal_error(message_stream::standard_error, refusals.is_pipe);
    }
}

// Whether two paths name one file: the same file if both exist, else the
// same place once every existing directory and link on the way is resolved.
bool same_target(const std::string& a, const std::string& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0) {
        // A device such as /dev/null takes any number of writers.
        return same_file(first, second) && !S_ISCHR(first.st_mode);
    }
    // Without a working directory a relative path has no absolute form: then
    // the two are compared as they are written.
    std::error_code error_a;
    std::error_code error_b;
    const auto absolute_a = std::filesystem::absolute(a, error_a);
    const auto absolute_b = std::filesystem::absolute(b, error_b);
    if (error_a || error_b) {
        return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
    }
    const auto canonical_a = std::filesystem::weakly_canonical(absolute_a, error_a);
    const auto canonical_b = std::filesystem::weakly_canonical(absolute_b, error_b);
    return !error_a && !error_b && canonical_a == canonical_b;
}

// Every refusal of the files to be written, before any is created: each
// file in turn (the MRC file, the record, then each product's in the order
// of their files), then as any
// file before it in this list.
void refuse_unsafe_targets(const conversion_job& job, const scan_files& scan) {
    std::vector<target_refusals> product_refusals;
    product_refusals.reserve(job.products.size());
    for (const auto& [kind, path] : job.products) {
        product_refusals.push_back(refusals_of(*kind));
    }
    std::vector<std::pair<const std::string*, const target_refusals*>> targets;
    targets.emplace_back(&job.outfile, &output_refusals);
    if (job.record_file) {
        targets.emplace_back(&*job.record_file, &record_refusals);
    }
    std::size_t at = 0;
    for (const auto& [kind, path] : job.products) {
        targets.emplace_back(&path, &product_refusals[at++]);
    }
    for (auto target = targets.begin(); target != targets.end(); ++target) {
        const auto& [path, refusals] = *target;
        refuse_unsafe_target(*path, {scan.hdr_file.get(), scan.img_file.get()}, *refusals);
        for (auto earlier = targets.begin(); earlier != target; ++earlier) {
            if (same_target(*path, *earlier->first)) {
                throw fatal_error(message_stream::standard_error, refusals->overwrites_input);
            }
        }
    }
}

// Refusals that need the scan's shape, made with the header's own checks.
void check_shape(const raster_geometry& geometry, const conversion_options& options) {
    if (options.layout == output_layout::mrc2014 && geometry.ny <= 0) {
        // An MRC2014 file without rows is one its readers cannot open.
        throw fatal_error(message_stream::standard_output, messages::no_rows);
    }
    if (options.bin > 1 && (options.bin > geometry.nx || options.bin > geometry.ny)) {
        throw fatal_error(message_stream::standard_output, messages::bin_larger_than_image);
    }
}

row_plan plan_rows(const scan_header& header, const conversion_job& job) {
    const conversion_options& options = job.options;
    const layout_properties layout = layout_properties_of(options.layout);
    row_plan plan;
    plan.scan_type = header.scan_type;
    plan.order = layout.order;
    plan.invert = options.invert;
    plan.float_pixels = options.float_pixels;
    plan.bin = options.bin;
    plan.squares = layout.records_rms;
    plan.flush_each_row = job.flush_each_row;
    return plan;
}

// The record of the finished conversion, the files of its set listed as
// this run wrote them (`written`: the MRC file's, then the products'), in
// the order of the set's names.
record_json finished_record(const conversion_job& job, const scan_files& scan, const scan_header& header,
                            const mrc_header& mrc, const output_geometry& output, const product_set& products,
                            const checksum_stream* data_checksum, const std::vector<written_file>& written) {
    scan_record_values values;
    values.header_path = scan.hdr_path;
    values.image_path = scan.img_path;
    values.image = scan.image;
    values.header_checksum = scan.header_checksum;
    values.header = &header;
    values.options = job.options;
    values.mrc = &mrc;
    const auto rows = static_cast<std::uint64_t>(std::max(output.ny, 0));
    values.output_bytes = static_cast<std::uint64_t>(mrc_header_length) + rows * output.row_bytes;
    if (data_checksum != nullptr) {
        values.data_checksum = data_checksum->digest();
    }
    values.output_file = job.outfile;
    values.record_file = *job.record_file;
    values.converted_at = current_conversion_time_utc();
    scan_record record = make_scan_record(values);
    products.add_members(record.products, *job.record_file);
    std::vector<listed_file> files;
    std::vector<std::string> paths = set_paths(job);
    paths.pop_back();  // the record does not list itself
    for (const std::string& path : paths) {
        const auto found = std::find_if(written.begin(), written.end(),
                                        [&path](const written_file& file) { return file.path == path; });
        // A file this run could not describe on its descriptor: as it is now.
        listed_file file = found != written.end() ? *found : list_file(path).value_or(undescribed_file(path));
        file.path = path;
        files.push_back(std::move(file));
    }
    record.files = record_file_list(*job.record_file, files);
    return record;
}

// The MRC file as written: its description on its descriptor, the data
// area's checksum and the header's.
written_file written_mrc(const output_file& mrc_file, const std::string& path, const mrc_header& mrc,
                         const checksum_stream* data_checksum) {
    written_file file = mrc_file.written().value_or(undescribed_file(path));
    if (data_checksum != nullptr) {
        checksum_stream header;
        header.update(mrc.bytes().data(), mrc.bytes().size());
        file.checksum = data_checksum->digest();
        file.header_checksum = header.digest();
    }
    return file;
}

// Whether the name of `file` holds the file this run wrote.
bool still_ours(const written_file& file) {
    struct stat status {};
    return ::lstat(file.path.c_str(), &status) == 0 && file.device && file.inode &&
           static_cast<std::uint64_t>(status.st_dev) == *file.device &&
           static_cast<std::uint64_t>(status.st_ino) == *file.inode;
}

// The first file of the set whose name no longer holds the file this run
// wrote (another process renamed its own over it), or nullptr.
const written_file* replaced_file(const std::vector<written_file>& written) {
    const auto found =
        std::find_if(written.begin(), written.end(), [](const written_file& file) { return !still_ours(file); });
    return found == written.end() ? nullptr : &*found;
}

// The row loop, through the products' stages. The rows' buffers are gone
// when it returns.
density_stats convert_rows(const raster_geometry& geometry, const row_plan& plan, file_handle img_file,
                           output_file& mrc_file, product_set& products, checksum_stream* data_checksum) {
    row_pipeline pipeline(geometry, plan, std::move(img_file), mrc_file);
    if (data_checksum != nullptr) {
        pipeline.checksum_data(*data_checksum);
    }
    products.add_stages(pipeline);
    return pipeline.run();
}

mrc_header_values header_values(const scan_header& header, const conversion_job& job, const output_geometry& output,
                                const density_stats& stats) {
    mrc_header_values values;
    values.output = output;
    values.stats = &stats;
    values.step_x = header.step_x;
    values.step_y = header.step_y;
    values.scanned_at = header.scanned_at;
    values.conversion_time = current_conversion_time();
    values.options = job.options;
    return values;
}

}  // namespace

run_outcome run_conversion(const conversion_job& job) {
    // The scan's files, then every refusal, before the output is touched.
    scan_files scan = open_scan(job.infile, job.record_file.has_value());
    refuse_unsafe_targets(job, scan);
    std::optional<output_file> mrc_file = output_file::create(job.outfile, job.publishing, false, messages::no_output);
    // An atomic record is written under its temporary name from the start:
    // its lock is the scan's, held until the whole set is published, and
    // taken after the MRC file's by every run.
    const bool atomic_record = job.record_file && job.publishing == output_publishing::atomic;
    std::optional<output_file> record_file =
        atomic_record ? output_file::create(*job.record_file, job.publishing, false, messages::record_write_failed)
                      : std::nullopt;
    if (atomic_record) {
        std::vector<std::string> leftovers = set_paths(job);
        leftovers.pop_back();  // the record's own temporary file is this run's
        // Looked at again once any other run on the scan is done: a set it
        // made as this run would is left alone.
        if (job.skip_existing &&
            match_scan_record(*job.record_file, job.options, {scan.image, scan.header_checksum}, job.products, &job)
                    .match == record_match::same) {
            remove_temporaries(leftovers);
            return run_outcome::skipped;
        }
        remove_temporaries(leftovers);
        // Said before the rows are read, as the next: the set would convert,
        // then fail to take its names (a directory) or replace what no set
        // holds (a symbolic link, a device). The record's name is the
        // record's to judge (passed over when it is no record).
        for (const std::string& path : leftovers) {
            struct stat status {};
            if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
                throw fatal_error(message_stream::standard_error,
                                  messages::output_not_a_file(path, not_a_plain_file(status)));
            }
        }
        // The set would convert, then stop at its first rename.
        if (const std::vector<std::string> held = others_files_held_by_sticky(set_paths(job)); !held.empty()) {
            throw fatal_error(message_stream::standard_error, messages::set_held_by_owner(held));
        }
    }

    const scan_header header = read_scan_header(std::move(scan.hdr_file));
    print_scan_summary(header);
    const raster_geometry geometry = derive_raster_geometry(header);
    check_shape(geometry, job.options);

    const row_plan plan = plan_rows(header, job);
    const output_geometry output = derive_output_geometry(geometry, plan);
    check_products(job, header, output);
    product_set products(job, header, output);
    std::optional<checksum_stream> data_checksum;
    if (job.record_file) {
        data_checksum.emplace();
    }
    const density_stats stats = convert_rows(geometry, plan, std::move(scan.img_file), *mrc_file, products,
                                             data_checksum ? &*data_checksum : nullptr);
    // The scan's verdict, after its progress, when it goes into a record.
    products.rows_done(job.record_file.has_value());
    const mrc_header mrc = build_mrc_header(header_values(header, job, output, stats));
    write_mrc_header(mrc_file->stream(), mrc);

    // The close flushes the header; if that fails the file is incomplete,
    // and no product is written of it.
    if (!mrc_file->complete()) {
        if (job.publishing == output_publishing::atomic) {
            // Said as the batch says it, with a full disk's cause.
            throw fatal_error(message_stream::standard_error, messages::with_cause(messages::close_failed, errno));
        }
        return run_outcome::close_failed;
    }
    const checksum_stream* checksum = data_checksum ? &*data_checksum : nullptr;
    std::vector<written_file> written{written_mrc(*mrc_file, job.outfile, mrc, checksum)};
    if (!atomic_record) {
        // In place, nothing is left but the files' writes: the run goes on
        // to its end even when asked to stop now.
        // In place, each file is written under its own name: the products,
        // then the record.
        products.write_files(finished_conversion{job, stats, &written});
        if (job.record_file) {
            const record_json record = finished_record(job, scan, header, mrc, output, products, checksum, written);
            output_file record_out = write_scan_record(*job.record_file, job.publishing, record);
            if (!record_out.publish()) {
                throw fatal_error(message_stream::standard_error, messages::record_write_failed);
            }
        }
        return mrc_file->publish() ? run_outcome::converted : run_outcome::close_failed;
    }

    // Stopped here, the older set is left as it was; from here on the set
    // is published whole, however soon a signal asks the run to stop.
    stop_if_requested();

    // The set takes its names: the older record goes first, so that no
    // whole set ever mixes two conversions; then the products, the MRC file,
    // and the record last, which makes the set whole.
    if (!remove_durably(*job.record_file)) {
        // Something that is no file at the record's name: the older MRC
        // file goes instead, so that the older set is not whole either.
        (void)remove_durably(job.outfile);
        throw fatal_error(message_stream::standard_error, messages::record_write_failed);
    }
    products.write_files(finished_conversion{job, stats, &written});
    if (!mrc_file->publish()) {
        return run_outcome::close_failed;
    }
    const record_json record = finished_record(job, scan, header, mrc, output, products, checksum, written);
    // Another process may have put its own file at a name of the set since
    // (it shares a picture directory, or there are no locks): then this set
    // is no longer this run's, and no record says it is.
    if (const written_file* replaced = replaced_file(written)) {
        const std::string named = path_in_record(*job.record_file, replaced->path);
        // This run's files that are still at their names go (no record will
        // claim them); another's are left alone.
        for (const written_file& file : written) {
            if (still_ours(file)) {
                (void)remove_durably(file.path);
            }
        }
        throw fatal_error(message_stream::standard_error, messages::set_replaced(named));
    }
    if (!write_scan_record_to(*record_file, record) || !record_file->publish()) {
        const int error = errno;
        // An MRC file never stands without its record.
        (void)remove_durably(job.outfile);
        throw fatal_error(message_stream::standard_error, messages::with_cause(messages::record_write_failed, error));
    }
    return run_outcome::converted;
}

}  // namespace dorvex
