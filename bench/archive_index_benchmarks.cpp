// The archive's index for a large archive: DIR/index.html and
// DIR/micrographs.star from 10,000 records (the argument), each a whole
// record as the batch writes it beside its (empty) NAME.mrc and pictures. The whole run's
// share (write_archive_index: lock, read every record, write and publish
// both files) and its phases on their own.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_index.hpp"
#include "archive_records.hpp"
#include "contact_sheet.hpp"
#include "micrographs_star.hpp"
#include "preview_product.hpp"
#include "record_json.hpp"
#include "scan_names.hpp"
#include "scan_record.hpp"
#include "spectrum_product.hpp"

namespace {

// Builds the record's JSON text without a "files" member, which whole_record adds. The index alone
// decides what varies. The 97 test comes first, so 0 and 8633 (a multiple of both) are
// "saturated", 89 is "incomplete" and "blank", and most have no flags. The step and pixel size
// must share the index % 3 test: 7 um / 50000 is 1.4 Å, binned by 2 gives 2.8, and a 14 um step
// gives 5.6.
std::string record(const std::string& name, int index) {
    const char* flags = index % 97 == 0 ? R"("saturated")" : index % 89 == 0 ? R"("incomplete", "blank")" : "";
    return R"({
  "dorvex": "1.0.0",
  "scan": {"header": "/archive/scans/)" +
           name + R"(.HDR", "image": "/archive/scans/)" + name + R"(.IMG",
           "image_bytes": 201326592, "image_mtime": 1765617300123456789, "lines": 10000,
           "pixels_per_line": 10000, "lines_done": 10000, "step_x_um": )" +
           (index % 3 == 0 ? "14" : "7") + R"(, "step_y_um": 7, "scan_axis": "X",
           "scan_type": "R", "record_length": 20480, "scanned_by": "archive bench",
           "scanned_at": "13-DEC-2026 09:15"},
  "options": {"layout": "mrc2014", "float": true, "bin": 2, "invert": false, "angpix": null,
              "magnification": 50000},
  "output": {"file": ")" +
           name + R"(.mrc", "nx": 5000, "ny": 5000, "mode": 2, "pixel_size_angstrom": )" +
           (index % 3 == 0 ? "5.6" : "2.8") + R"(, "bytes": 100001024},
  "stats": {"min": 2113.0, "max": 61234.75, "mean": 31234.5625, "rms": 9876.125},
  "quality": {"at_zero": 0, "at_full": 12, "flags": [)" +
           flags + R"(]},
  "spectrum": {"tile": 512, "tiles": 81, "image": ")" +
           name + R"(_ps.png"},
  "preview": ")" +
           name + R"(.png"
}
)";
}

// The record of NAME in `directory` with its set's files as they are there
// (an empty NAME.mrc and pictures): a whole set, as the index lists.
std::string whole_record(const std::string& directory, const std::string& name, int index) {
    std::vector<dorvex::listed_file> files;
    for (const std::string_view kind :
         {dorvex::mrc_suffix, dorvex::preview_product.file->suffix, dorvex::spectrum_product.file->suffix}) {
        const std::string path = dorvex::output_path(directory, name, kind);
        // The temporary stream creates the empty file and closes it at the end of this statement,
        // so the file exists before list_file looks at it and the result is dereferenced.
        std::ofstream{path};
        files.push_back(*dorvex::list_file(path));
    }
    // Parsed rather than spliced as text, so the files' list goes in as a JSON member and dump
    // writes the whole with an indent of two.
    dorvex::record_json whole = dorvex::record_json::parse(record(name, index));
    whole["files"] = dorvex::record_files(dorvex::output_path(directory, name, dorvex::record_suffix), files);
    return whole.dump(2);
}

// A directory of `count` records and their outputs, made once per count and
// removed at the end.
struct bench_archive {
    // Empty until archive() has created the directory; the destructor then removes nothing.
    std::string directory;
    bench_archive() = default;
    // A copy's destructor would delete the directory while the original still names it.
    bench_archive(const bench_archive&) = delete;
    bench_archive& operator=(const bench_archive&) = delete;
    ~bench_archive() {
        if (!directory.empty()) {
            // The error_code overload reports a failed removal here instead of throwing out of a
            // destructor.
            std::error_code ignored;
            std::filesystem::remove_all(directory, ignored);
        }
    }
};

const std::string& archive(int count) {
    // Static, because the library may call a benchmark function several times while it settles the
    // iteration count; the directories go when the map is destroyed at exit. Map nodes don't move,
    // so returned references outlive later insertions.
    static std::map<int, bench_archive> made;
    auto [made_now, fresh] = made.try_emplace(count);
    if (fresh) {
        // The process id keeps concurrent runs apart, and the count keeps the archives of one run
        // apart.
        const std::filesystem::path directory =
            std::filesystem::temp_directory_path() /
            ("dorvex-index-bench." + std::to_string(::getpid()) + "." + std::to_string(count));
        std::filesystem::create_directories(directory);
        // Stored before the records are written, so the destructor also covers a partly filled
        // directory.
        made_now->second.directory = directory.string();
        for (int index = 0; index < count; ++index) {
            // Zero padding makes name order follow index order: 42 becomes scan00042.
            char name[32];
            (void)std::snprintf(name, sizeof name, "scan%05d", index);
            std::ofstream(directory / (std::string(name) + ".json")) << whole_record(directory, name, index);
        }
    }
    return made_now->second.directory;
}

// Shared by whole_index and star_text, so both work with the same optics.
const dorvex::relion_optics optics{300, 2.7, 0.1};

void whole_index(benchmark::State& state) {
    // Fetched before the timed loop, so making the files isn't measured.
    const std::string& directory = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::write_archive_index(directory, optics));
    }
    // One item is one record: each iteration counts for 10000 with the registered argument.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void read_records(benchmark::State& state) {
    const std::string& directory = archive(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::read_archive(directory));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void page_text(benchmark::State& state) {
    // Read once outside the loop, leaving only the building of the page text in the timing.
    const auto listing = dorvex::read_archive(archive(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::contact_sheet("/archive/out", listing.entries));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void star_text(benchmark::State& state) {
    const auto listing = dorvex::read_archive(archive(static_cast<int>(state.range(0))));
    std::vector<std::string> left_out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dorvex::micrographs_star("out", listing.entries, optics, left_out));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Wall time for the two that touch the disk, since CPU time would miss waiting on files; the two
// text phases below work from entries in memory and keep the default CPU time.
BENCHMARK(whole_index)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_records)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(page_text)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(star_text)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
