#include "band_worker.hpp"

#include <sched.h>

#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

namespace dorvex {
namespace {

// The bands of the last worker to end, kept for the next one: a batch's
// scans mostly share a width, and a band reused is neither cleared by the
// kernel nor faulted in again. At most two, of one size; the process's
// memory stays that of its largest scan. Bands are megabytes (16 of them
// for an image 8192 pixels wide), each mapped on its own in huge pages
// (page_memory.hpp): so their memory never stays in the heap either, where
// a batch keeps freed memory from scan to scan, and bands left there made
// its peak memory depend on where the heap put each scan's blocks.
class kept_bands {
public:
    // A kept band of `bytes`, or none; any of another size is unmapped.
    page_memory take(std::size_t bytes) noexcept {
        const std::lock_guard lock(mutex_);
        if (bytes_ != bytes) {
            release();
            return {};
        }
        return count_ > 0 ? std::move(bands_[--count_]) : page_memory();
    }
    // Keeps `band` of `bytes` if there is room for it; else it goes.
    void keep(page_memory band, std::size_t bytes) noexcept {
        const std::lock_guard lock(mutex_);
        if (bytes_ != bytes) {
            release();
            bytes_ = bytes;
        }
        if (count_ < std::size(bands_)) {
            bands_[count_++] = std::move(band);
        }
    }

private:
    void release() noexcept {
        while (count_ > 0) {
            bands_[--count_] = page_memory();
        }
    }

    std::mutex mutex_;
    std::size_t bytes_ = 0;
    page_memory bands_[2];
    std::size_t count_ = 0;
};

kept_bands& last_bands() noexcept {
    static kept_bands kept;
    return kept;
}

page_memory allocate_band(std::size_t bytes) {
    page_memory kept = last_bands().take(bytes);
    return kept.data() != nullptr ? std::move(kept) : page_memory(bytes);
}

}  // namespace

bool several_processors() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::thread::hardware_concurrency() > 1;
    }
    return CPU_COUNT(&allowed) > 1;
}

band_worker::band_worker(std::size_t band_bytes, band_threading threading, band_work work)
    : band_bytes_(band_bytes), work_(std::move(work)) {
    const bool threaded =
        threading == band_threading::worker || (threading == band_threading::automatic && several_processors());
    bands_[0] = allocate_band(band_bytes);
    if (!threaded) {
        return;
    }
    bands_[1] = allocate_band(band_bytes);
    try {
        thread_ = std::jthread([this](const std::stop_token& stop) { work_on_bands(stop); });
    } catch (const std::system_error&) {
        // No thread to be had: the work is done inline, with one band.
        last_bands().keep(std::move(bands_[1]), band_bytes_);
    }
}

band_worker::~band_worker() {
    // The worker first: it may still be on a band.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
    for (page_memory& band : bands_) {
        if (band.data() != nullptr) {
            last_bands().keep(std::move(band), band_bytes_);
        }
    }
}

void band_worker::hand_over() {
    if (!threaded()) {
        if (failed_) {
            return;
        }
        try {
            for (std::size_t part = 0; part < work_.parts; ++part) {
                work_.compute(filling(), part, 0);
                work_.take(0);
            }
        } catch (...) {
            failed_ = true;
            throw;
        }
        return;
    }
    std::unique_lock lock(mutex_);
    help_until(lock, [this] { return !working_; });
    if (failed_) {
        return;
    }
    working_ = filling_;
    claimed_ = 0;
    taken_ = 0;
    filling_ = 1 - filling_;
    lock.unlock();
    changed_.notify_all();
}

void band_worker::finish() {
    if (!threaded()) {
        return;
    }
    std::unique_lock lock(mutex_);
    help_until(lock, [this] { return !working_; });
}

void band_worker::finish_with(std::function<void()> last) {
    if (!threaded()) {
        if (failed_) {
            return;
        }
        try {
            last();
        } catch (...) {
            failed_ = true;
            throw;
        }
        return;
    }
    std::unique_lock lock(mutex_);
    if (failed_) {
        return;
    }
    last_ = std::move(last);
    last_pending_ = true;
    lock.unlock();
    changed_.notify_all();
}

void band_worker::wait_last() {
    if (!threaded()) {
        return;
    }
    std::unique_lock lock(mutex_);
    help_until(lock, [this] { return !last_pending_; });
}

template <typename condition>
void band_worker::help_until(std::unique_lock<std::mutex>& lock, condition done) {
    for (;;) {
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
        if (failed_ || done()) {
            return;
        }
        if (parts_left()) {
            do_part(lock, 1, std::stop_token());
        } else {
            changed_.wait(lock);
        }
    }
}

void band_worker::do_part(std::unique_lock<std::mutex>& lock, std::size_t lane, const std::stop_token& stop) {
    const std::size_t part = claimed_++;
    const std::span<const std::byte> band(bands_[*working_].data(), band_bytes_);
    lock.unlock();
    try {
        work_.compute(band, part, lane);
    } catch (...) {
        lock.lock();
        fail(std::current_exception());
        return;
    }
    lock.lock();
    // The parts before this one are taken first.
    if (!changed_.wait(lock, stop, [this, part] { return failed_ || taken_ == part; }) || failed_) {
        return;
    }
    lock.unlock();
    try {
        work_.take(lane);
    } catch (...) {
        lock.lock();
        fail(std::current_exception());
        return;
    }
    lock.lock();
    if (++taken_ == work_.parts) {
        working_.reset();
    }
    changed_.notify_all();
}

void band_worker::fail(std::exception_ptr failure) {
    if (!failed_) {
        failure_ = std::move(failure);
        failed_ = true;
    }
    changed_.notify_all();
}

void band_worker::work_on_bands(const std::stop_token& stop) {
    // The bands' pages, faulted in while the row thread fills the first
    // band: that spares the row thread the page faults (the kernel clears
    // every new page). Their contents are left alone.
    for (const page_memory& band : bands_) {
        band.fault_in();
    }
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, stop, [this] { return failed_ || parts_left() || (last_ && !working_); });
        if (stop.stop_requested() || failed_) {
            return;
        }
        if (parts_left()) {
            do_part(lock, 0, stop);
            continue;
        }
        const std::function<void()> last = std::exchange(last_, nullptr);
        lock.unlock();
        std::exception_ptr failure;
        try {
            last();
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        last_pending_ = false;
        if (failure) {
            fail(failure);
        }
        changed_.notify_all();
    }
}

}  // namespace dorvex
