// Work on bands of output rows done beside the row loop: the row thread fills
// one band while a worker thread works on the one before, so that heavy work
// on the rows (the spectrum's transforms, and what takes their tiles) costs
// the row loop only the copy of its rows. At most two bands are in memory:
// the one being filled and the one being worked on; a third waits for the
// worker. The work sees the bands in the order they were handed over, so it
// does the same in the same order whichever thread does it.
//
// A failure of the work (an exception, such as std::bad_alloc) ends the
// worker; the row thread gets it, once, at its next hand-over or when it
// waits for the end, and every band after it is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>

namespace dorvex {

// Where the work on the bands is done.
enum class band_threading {
    automatic,    // on a worker thread when this process may use more than one processor, else inline
    worker,       // on a worker thread (inline when none can be started)
    inline_work,  // on the row thread, as each band is handed over
};

// Whether this process may run on more than one processor (its affinity:
// what taskset or a batch system's CPU set leaves it).
[[nodiscard]] bool several_processors() noexcept;

// Frees a band of `bytes` as it was allocated.
struct band_free {
    std::size_t bytes = 0;
    void operator()(std::byte* band) const noexcept;
};

class band_worker {
public:
    using work_function = std::function<void(std::span<const std::byte> band)>;

    // Allocates the bands (two of `band_bytes` for a worker, one inline;
    // their pages are touched only as they are filled) and starts the
    // worker. Throws std::bad_alloc.
    band_worker(std::size_t band_bytes, band_threading threading, work_function work);
    band_worker(const band_worker&) = delete;
    band_worker& operator=(const band_worker&) = delete;
    // Stops the worker once the band it is on is done; the bands waiting
    // are dropped.
    ~band_worker();

    [[nodiscard]] bool threaded() const noexcept { return thread_.joinable(); }

    // The band the row thread fills.
    [[nodiscard]] std::span<std::byte> filling() noexcept { return {bands_[filling_].get(), band_bytes_}; }

    // Hands the filled band to the work: inline, does it; with a worker,
    // waits until the worker is free, gives it the band and returns at once
    // with the other band to fill. Rethrows a failure of the work not yet
    // reported.
    void hand_over();

    // Waits until the work on every band handed over is done. Rethrows a
    // failure of the work not yet reported.
    void finish();

private:
    void work_on_bands(const std::stop_token& stop);
    // With the lock held: waits until the worker is free, and rethrows its
    // failure if it has one not yet reported.
    void wait_for_worker(std::unique_lock<std::mutex>& lock);

    std::size_t band_bytes_;
    work_function work_;
    using band_memory = std::unique_ptr<std::byte, band_free>;
    band_memory bands_[2];
    std::size_t filling_ = 0;
    bool failed_ = false;  // the work failed: the bands after are dropped

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::size_t> handed_over_;  // the band the worker is on or is to take
    std::exception_ptr failure_;              // the worker's, until reported
    // Last: the worker is stopped and joined before anything it uses goes.
    std::jthread thread_;
};

}  // namespace dorvex
