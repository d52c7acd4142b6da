// Work on bands of output rows done beside the row loop: the row thread fills
// one band while a worker thread works on the one before, so that heavy work
// on the rows (the spectrum's transforms, and what takes their tiles) costs
// the row loop only the copy of its rows. At most two bands are in memory:
// the one being filled and the one being worked on; a third waits.
//
// A band's work is a number of parts (the spectrum's tiles), each computed on
// its own and then taken, strictly in order, part after part and band after
// band. When the row thread would otherwise wait for the worker, it computes
// parts of the worker's band itself, with its own buffers (lane 1; the
// worker's, and the inline work's, are lane 0), so both processors work
// while the row thread is ahead. Whichever thread computes a part, the parts
// are taken in the same order by the same code, so the result is the same
// to the bit.
//
// Once the last band is done, one more piece of work (the spectrum's
// picture) can be left to the worker while the row thread goes on.
//
// A failure of the work (an exception, such as std::bad_alloc) stops it; the
// row thread gets it, once, at its next hand-over or wait, and every band
// after it is dropped.
#pragma once

#include <array>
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

#include "page_memory.hpp"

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

// The work on each band.
struct band_work {
    // Parts a band (at least 1).
    std::size_t parts = 1;
    // Computes `part` of `band` into the buffers of `lane` (0 or 1), on
    // whichever thread: lanes never share a buffer.
    std::function<void(std::span<const std::byte> band, std::size_t part, std::size_t lane)> compute;
    // Takes the part just computed in `lane`: called for every part in
    // order, one call at a time.
    std::function<void(std::size_t lane)> take;
};

class band_worker {
public:
    static constexpr std::size_t lanes = 2;

    // Allocates the bands (two of `band_bytes` for a worker, one inline;
    // their pages are touched only as they are filled) and starts the
    // worker. Throws std::bad_alloc.
    band_worker(std::size_t band_bytes, band_threading threading, band_work work);
    band_worker(const band_worker&) = delete;
    band_worker& operator=(const band_worker&) = delete;
    // Stops the worker once the part it is on is done; the rest is dropped.
    ~band_worker();

    [[nodiscard]] bool threaded() const noexcept { return thread_.joinable(); }

    // The band the row thread fills.
    [[nodiscard]] std::span<std::byte> filling() noexcept { return {bands_[filling_].data(), band_bytes_}; }

    // Hands the filled band to the work: inline, does it; with a worker,
    // helps with the worker's band until it is done, gives it the new one
    // and returns at once with the other band to fill. Rethrows a failure of
    // the work not yet reported.
    void hand_over();

    // Waits until the work on every band handed over is done, helping with
    // it. Rethrows a failure of the work not yet reported.
    void finish();

    // After finish: `last` is done on the worker while the row thread goes
    // on (inline: now, on the row thread). Rethrows a failure of `last` done
    // inline.
    void finish_with(std::function<void()> last);

    // Waits until `last` is done. Rethrows a failure of the work not yet
    // reported.
    void wait_last();

    // The bands' memory, once finish has returned: nothing works on it any
    // more, and it is faulted in already (scratch for the work that follows
    // the rows). The second is empty inline.
    [[nodiscard]] std::array<std::span<std::byte>, 2> idle_bands() noexcept {
        return {std::span<std::byte>(bands_[0].data(), bands_[0].size()),
                std::span<std::byte>(bands_[1].data(), bands_[1].size())};
    }

private:
    void work_on_bands(const std::stop_token& stop);
    // With the lock held: claims the next part of the band being worked on,
    // computes it in `lane`, waits for its turn and takes it (the worker
    // stops waiting at `stop`).
    void do_part(std::unique_lock<std::mutex>& lock, std::size_t lane, const std::stop_token& stop);
    // With the lock held: records a failure and stops the work.
    void fail(std::exception_ptr failure);
    // With the lock held, on the row thread: helps with parts until `done`
    // holds. Rethrows a failure not yet reported; returns at once once the
    // work has failed.
    template <typename condition>
    void help_until(std::unique_lock<std::mutex>& lock, condition done);
    [[nodiscard]] bool parts_left() const noexcept { return working_ && claimed_ < work_.parts; }

    std::size_t band_bytes_;
    band_work work_;
    page_memory bands_[2];  // the second only with a worker
    std::size_t filling_ = 0;

    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<std::size_t> working_;  // the band being worked on
    std::size_t claimed_ = 0;             // its parts being or already computed
    std::size_t taken_ = 0;               // its parts taken
    std::function<void()> last_;          // the last work, until the worker starts it
    bool last_pending_ = false;           // the last work is handed over and not done
    bool failed_ = false;                 // the work failed: everything after is dropped
    std::exception_ptr failure_;          // the failure, until reported
    // Last: the worker is stopped and joined before anything it uses goes.
    std::jthread thread_;
};

}  // namespace dorvex
