// The row loop: one object, built from the scan's geometry and the row plan,
// that owns every row buffer and the image stream's buffer, and passes each
// row through its stages in order: the reader (orientation, inversion, byte
// order and the row's summary, in one pass of the kernel), the scan-row
// stages added to it, binning, the writer of the file's pixel kind, the
// density statistics, and the output-row stages added to it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "byte_order.hpp"
#include "density_stats.hpp"
#include "output_file.hpp"
#include "output_row_writer.hpp"
#include "progress_line.hpp"
#include "row_input.hpp"
#include "row_stages.hpp"
#include "row_streams.hpp"
#include "scan_shapes.hpp"

namespace dorvex {

// How the scan's rows become the MRC data area.
struct row_plan {
    char scan_type = 'E';                       // odd rows of an R scan are stored reversed
    byte_order order = byte_order::big_endian;  // of the pixels in the data area
    bool invert = false;                        // each value v becomes 65535 - v
    bool float_pixels = false;                  // 32-bit reals instead of 16-bit integers
    std::int32_t bin = 1;                       // N x N boxes averaged into one pixel
    bool squares = false;                       // gather the sum of squares (for the rms)
    // Every output stream flushed with the progress line before the rows
    // are read, so the output grows row by row under the eyes of whoever
    // watches it. Without, the rows leave in large blocks and the progress
    // line is printed only when its percentage changes.
    bool flush_each_row = true;
};

// The data area's shape: floor(nx / bin) by floor(ny / bin) pixels (ny as
// it is when no row is converted), 2 or 4 bytes each.
output_geometry derive_output_geometry(const raster_geometry& geometry, const row_plan& plan) noexcept;

class row_pipeline {
public:
    // Takes the image stream (rows are read from its current position) and
    // sets how both streams move the rows, before either is used. Allocates
    // the record buffer (throws fatal_error when it cannot be had) and the
    // image stream's buffer (without it the stream keeps its own).
    row_pipeline(const raster_geometry& geometry, const row_plan& plan, file_handle img_file, output_file& mrc_file);
    row_pipeline(const row_pipeline&) = delete;
    row_pipeline& operator=(const row_pipeline&) = delete;
    ~row_pipeline();

    [[nodiscard]] const output_geometry& output() const noexcept { return output_; }

    // Adds a stage besides the MRC file's own, before run(); stages of a
    // kind see each row in the order they were added.
    void add_stage(scan_row_stage& stage) { scan_stages_.push_back(&stage); }
    void add_stage(output_row_stage& stage) { output_stages_.push_back(&stage); }
    // A stage that is made only when asked for: added when it was.
    template <typename stage>
    void add_stage(std::optional<stage>& maybe) {
        if (maybe) {
            add_stage(*maybe);
        }
    }

    // Every byte of the data area also goes into `checksum`, before run().
    void checksum_data(checksum_stream& checksum) noexcept { data_area_.checksum_into(checksum); }

    // Converts every row into the data area, behind the room kept for the
    // header, and returns the final density statistics. Throws fatal_error
    // on a failed read or write, std::bad_alloc when the row buffers beyond
    // the first cannot be had, and stop_requested_error when a signal asked
    // the run to stop (looked at before each row).
    density_stats run();

    // How scan rows become rows of the data area: one of four, by pixel
    // kind and binning.
    class output_path;

private:
    raster_geometry geometry_;
    row_plan plan_;
    output_geometry output_;
    row_reader reader_;
    // Declared before the stream, which must be closed before its buffer
    // goes.
    byte_buffer read_ahead_;
    file_handle img_file_;
    std::FILE* mrc_file_;
    progress_printer progress_;
    data_area_stream data_area_;
    density_stats stats_;
    std::vector<scan_row_stage*> scan_stages_;
    std::vector<output_row_stage*> output_stages_;
    std::unique_ptr<output_path> output_path_;
};

}  // namespace dorvex
