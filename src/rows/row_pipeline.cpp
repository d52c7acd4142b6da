#include "row_pipeline.hpp"

#include <optional>
#include <span>

#include "box_binning.hpp"
#include "fatal_error.hpp"
#include "messages.hpp"
#include "mrc_header_writer.hpp"
#include "stop_request.hpp"

namespace dorvex {

output_geometry derive_output_geometry(const raster_geometry& geometry, const row_plan& plan) noexcept {
    output_geometry output;
    output.nx = geometry.nx / plan.bin;
    output.ny = geometry.ny > 0 ? geometry.ny / plan.bin : geometry.ny;
    const std::size_t pixel_bytes = plan.float_pixels ? 4 : 2;
    output.row_bytes = pixel_bytes * static_cast<std::size_t>(output.nx);
    return output;
}

// What every output path works with: the pipeline's stream, statistics and
// output-row stages.
class row_pipeline::output_path {
public:
    output_path(data_area_stream& stream, const output_geometry& output, density_stats& stats,
                const std::vector<output_row_stage*>& stages) noexcept
        : stream_(stream), output_(output), stats_(stats), stages_(stages) {}
    output_path(const output_path&) = delete;
    output_path& operator=(const output_path&) = delete;
    virtual ~output_path() = default;

    // How the reader leaves the pixels of each scan row.
    [[nodiscard]] virtual byte_order scan_order() const noexcept = 0;
    // Whether the statistics need the scan rows' sums of squares.
    [[nodiscard]] virtual bool scan_squares() const noexcept = 0;
    // The path's row buffers, once the first scan row is in. Throws
    // std::bad_alloc.
    virtual void allocate() = 0;
    virtual void take_scan_row(const scan_row& row) = 0;

protected:
    // Hands a written row to the output-row stages.
    void pass_on(std::int32_t index, std::span<const std::uint32_t> units, std::uint32_t divisor) const {
        const output_row row{index, units, divisor};
        for (output_row_stage* stage : stages_) {
            stage->take_output_row(row);
        }
    }
    [[nodiscard]] bool passed_on() const noexcept { return !stages_.empty(); }

    data_area_stream& stream_;
    output_geometry output_;
    density_stats& stats_;

private:
    const std::vector<output_row_stage*>& stages_;
};

namespace {

// 16-bit pixels, unbinned: the kernel leaves each scan row in the file's
// byte order where it was read, and the row is written from there (one
// row's worth of memory passes through the caches, not two).
class whole_scan_rows final : public row_pipeline::output_path {
public:
    whole_scan_rows(data_area_stream& stream, const output_geometry& output, density_stats& stats,
                    const std::vector<output_row_stage*>& stages, const row_plan& plan) noexcept
        : output_path(stream, output, stats, stages), plan_(plan), writer_(stream, output, plan.order, plan.squares) {}

    [[nodiscard]] byte_order scan_order() const noexcept override { return plan_.order; }
    [[nodiscard]] bool scan_squares() const noexcept override { return plan_.squares; }
    void allocate() override {
        if (passed_on()) {
            units_ = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(output_.nx));
        }
    }
    void take_scan_row(const scan_row& row) override {
        add_row_summary(row.summary, output_.nx, stats_);
        writer_.write(row);
        if (passed_on()) {
            const std::span<std::uint32_t> units(units_.get(), static_cast<std::size_t>(output_.nx));
            for (std::size_t p = 0; p < units.size(); ++p) {
                units[p] = row.value(p);
            }
            pass_on(row.index, units, 1);
        }
    }

private:
    row_plan plan_;
    whole_row_writer writer_;
    std::unique_ptr<std::uint32_t[]> units_;  // the row's values, for the output-row stages
};

// 32-bit reals, unbinned: each value of the scan row (native order) as a
// real.
class real_scan_rows final : public row_pipeline::output_path {
public:
    real_scan_rows(data_area_stream& stream, const output_geometry& output, density_stats& stats,
                   const std::vector<output_row_stage*>& stages, const row_plan& plan) noexcept
        : output_path(stream, output, stats, stages), plan_(plan), writer_(stream, output, plan.order) {}

    [[nodiscard]] byte_order scan_order() const noexcept override { return native_byte_order; }
    [[nodiscard]] bool scan_squares() const noexcept override { return plan_.squares; }
    void allocate() override {
        writer_.allocate();
        units_ = std::make_unique_for_overwrite<std::uint32_t[]>(static_cast<std::size_t>(output_.nx));
    }
    void take_scan_row(const scan_row& row) override {
        add_row_summary(row.summary, output_.nx, stats_);
        const std::span<std::uint32_t> units(units_.get(), static_cast<std::size_t>(output_.nx));
        writer_.write(row, units);
        pass_on(row.index, units, 1);
    }

private:
    row_plan plan_;
    real_row_writer writer_;
    std::unique_ptr<std::uint32_t[]> units_;  // the row's values
};

// 16-bit pixels, binned: each box mean rounded half up to a whole number.
class whole_binned_rows final : public row_pipeline::output_path {
public:
    whole_binned_rows(data_area_stream& stream, const output_geometry& output, density_stats& stats,
                      const std::vector<output_row_stage*>& stages, const row_plan& plan) noexcept
        : output_path(stream, output, stats, stages),
          plan_(plan),
          binning_(plan.bin, output),
          writer_(stream, output, plan.order, plan.squares) {}

    [[nodiscard]] byte_order scan_order() const noexcept override { return native_byte_order; }
    [[nodiscard]] bool scan_squares() const noexcept override { return false; }
    void allocate() override {
        binning_.allocate();
        writer_.allocate();
    }
    void take_scan_row(const scan_row& row) override {
        if (!binning_.add(row)) {
            return;
        }
        const std::span<const std::uint32_t> means = binning_.whole_means();
        add_row_summary(writer_.write(means), output_.nx, stats_);
        pass_on(row.index / plan_.bin, means, 1);
    }

private:
    row_plan plan_;
    box_binning binning_;
    whole_row_writer writer_;
};

// 32-bit reals, binned: each box's exact mean, its sum over bin * bin,
// rounded once.
class real_binned_rows final : public row_pipeline::output_path {
public:
    real_binned_rows(data_area_stream& stream, const output_geometry& output, density_stats& stats,
                     const std::vector<output_row_stage*>& stages, const row_plan& plan) noexcept
        : output_path(stream, output, stats, stages),
          plan_(plan),
          binning_(plan.bin, output),
          writer_(stream, output, plan.order) {
        stats_.divisor = binning_.box_pixels();
    }

    [[nodiscard]] byte_order scan_order() const noexcept override { return native_byte_order; }
    [[nodiscard]] bool scan_squares() const noexcept override { return false; }
    void allocate() override {
        binning_.allocate();
        writer_.allocate();
    }
    void take_scan_row(const scan_row& row) override {
        if (!binning_.add(row)) {
            return;
        }
        const std::span<const std::uint32_t> sums = binning_.sums();
        add_row_summary(writer_.write(sums, binning_.box_pixels()), output_.nx, stats_);
        pass_on(row.index / plan_.bin, sums, binning_.box_pixels());
    }

private:
    row_plan plan_;
    box_binning binning_;
    real_row_writer writer_;
};

}  // namespace

row_pipeline::row_pipeline(const raster_geometry& geometry, const row_plan& plan, file_handle img_file,
                           output_file& mrc_file)
    : geometry_(geometry),
      plan_(plan),
      output_(derive_output_geometry(geometry, plan)),
      reader_(img_file.get(), geometry, plan.scan_type, plan.invert),
      read_ahead_(static_cast<unsigned char*>(std::malloc(read_ahead_bytes(geometry)))),
      img_file_(std::move(img_file)),
      mrc_file_(mrc_file.stream()),
      progress_(geometry.ny, plan.bin, plan.flush_each_row),
      data_area_(mrc_file.stream(), plan.flush_each_row) {
    if (read_ahead_) {
        (void)std::setvbuf(img_file_.get(), reinterpret_cast<char*>(read_ahead_.get()), _IOFBF,
                           read_ahead_bytes(geometry));
    }
    if (plan.flush_each_row) {
        write_rows_whole(mrc_file_, output_);
    } else {
        // Nobody watches the file grow: rows collect into large writes.
        mrc_file.write_behind(write_behind_bytes);
    }

    if (plan.bin > 1) {
        if (plan.float_pixels) {
            output_path_ = std::make_unique<real_binned_rows>(data_area_, output_, stats_, output_stages_, plan);
        } else {
            output_path_ = std::make_unique<whole_binned_rows>(data_area_, output_, stats_, output_stages_, plan);
        }
    } else if (plan.float_pixels) {
        output_path_ = std::make_unique<real_scan_rows>(data_area_, output_, stats_, output_stages_, plan);
    } else {
        output_path_ = std::make_unique<whole_scan_rows>(data_area_, output_, stats_, output_stages_, plan);
    }
}

row_pipeline::~row_pipeline() = default;

density_stats row_pipeline::run() {
    // Keep room for the header; the rows follow it. A stream that cannot be
    // positioned (a pipe) would silently get the rows at the wrong place.
    if (std::fseek(mrc_file_, 0, SEEK_SET) != 0 ||
        std::fseek(mrc_file_, static_cast<long>(mrc_header_length), SEEK_CUR) != 0) {
        throw fatal_error(message_stream::standard_error, messages::data_write_error);
    }

    bool squares = output_path_->scan_squares();
    for (const scan_row_stage* stage : scan_stages_) {
        squares = squares || stage->needs_squares();
    }
    reader_.leave_pixels(output_path_->scan_order(), squares);

    for (std::int32_t row = 0; row < geometry_.ny; ++row) {
        if (const int signal = stop_signal(); signal != 0) {
            // Stopped between rows: the progress line ends as after the last.
            progress_printer::finish();
            throw stop_requested_error{signal};
        }
        progress_.before_row(row);
        const scan_row& scan = reader_.read(row);
        if (row == 0) {
            // Only once the image has shown it holds a row: a header that
            // claims huge rows over a short image costs no more memory than
            // the default conversion, which needs only the first row.
            output_path_->allocate();
        }
        for (scan_row_stage* stage : scan_stages_) {
            stage->take_scan_row(scan);
        }
        output_path_->take_scan_row(scan);
    }
    progress_printer::finish();
    finish_statistics(output_.ny, stats_);
    return stats_;
}

}  // namespace dorvex
