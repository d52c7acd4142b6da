#include "band_worker.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <system_error>
#include <utility>

namespace dorvex {
namespace {

// Bands are megabytes (16 of them for an image 8192 pixels wide): in huge
// pages where the system gives them on request, a band is faulted in 2 MiB
// at a time rather than 4 KiB, thousands of page faults fewer a scan. A hint
// the system may ignore; the memory is the same either way.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::byte* allocate_band(std::size_t bytes) {
    if (bytes < huge_page) {
        return static_cast<std::byte*>(::operator new(bytes));
    }
    const std::size_t whole_pages = (bytes + huge_page - 1) / huge_page * huge_page;
    void* memory = std::aligned_alloc(huge_page, whole_pages);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    (void)::madvise(memory, whole_pages, MADV_HUGEPAGE);
    return static_cast<std::byte*>(memory);
}

}  // namespace

void band_free::operator()(std::byte* band) const noexcept {
    if (bytes < huge_page) {
        ::operator delete(band);
    } else {
        std::free(band);  // NOLINT(cppcoreguidelines-no-malloc): aligned_alloc's
    }
}

bool several_processors() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return std::thread::hardware_concurrency() > 1;
    }
    return CPU_COUNT(&allowed) > 1;
}

band_worker::band_worker(std::size_t band_bytes, band_threading threading, work_function work)
    : band_bytes_(band_bytes), work_(std::move(work)) {
    const bool threaded =
        threading == band_threading::worker || (threading == band_threading::automatic && several_processors());
    bands_[0] = band_memory(allocate_band(band_bytes), band_free{band_bytes});
    if (!threaded) {
        return;
    }
    bands_[1] = band_memory(allocate_band(band_bytes), band_free{band_bytes});
    try {
        thread_ = std::jthread([this](const std::stop_token& stop) { work_on_bands(stop); });
    } catch (const std::system_error&) {
        // No thread to be had: the work is done inline, with one band.
        bands_[1].reset();
    }
}

band_worker::~band_worker() = default;

void band_worker::hand_over() {
    if (!threaded()) {
        if (!failed_) {
            try {
                work_(filling());
            } catch (...) {
                failed_ = true;
                throw;
            }
        }
        return;
    }
    std::unique_lock lock(mutex_);
    wait_for_worker(lock);
    if (failed_) {
        return;
    }
    handed_over_ = filling_;
    filling_ = 1 - filling_;
    lock.unlock();
    changed_.notify_all();
}

void band_worker::finish() {
    if (!threaded()) {
        return;
    }
    std::unique_lock lock(mutex_);
    wait_for_worker(lock);
}

void band_worker::wait_for_worker(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !handed_over_; });
    if (failure_) {
        failed_ = true;
        std::rethrow_exception(std::exchange(failure_, nullptr));
    }
}

void band_worker::work_on_bands(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    while (changed_.wait(lock, stop, [this] { return handed_over_.has_value(); }) && !stop.stop_requested()) {
        const std::span<const std::byte> band(bands_[*handed_over_].get(), band_bytes_);
        lock.unlock();
        std::exception_ptr failure;
        try {
            work_(band);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        handed_over_.reset();
        failure_ = failure;
        changed_.notify_all();
        if (failure) {
            return;
        }
    }
}

}  // namespace dorvex
