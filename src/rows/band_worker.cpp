#include "band_worker.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace dorvex {
namespace {

// Bands are megabytes (16 of them for an image 8192 pixels wide): in huge
// pages where the system gives them on request, a band is faulted in 2 MiB
// at a time rather than 4 KiB, thousands of page faults fewer a scan. A hint
// the system may ignore; the memory is the same either way. Such a band is
// mapped on its own and unmapped when freed, so that its memory never stays
// in the heap: a batch keeps freed heap memory from scan to scan, and bands
// left there made its peak memory depend on where the heap put each scan's
// blocks.
constexpr std::size_t huge_page = std::size_t{2} << 20;

std::size_t whole_huge_pages(std::size_t bytes) noexcept {
    return (bytes + huge_page - 1) / huge_page * huge_page;
}

// The bands of the last worker to end, kept for the next one: a batch's
// scans mostly share a width, and a band reused is neither cleared by the
// kernel nor faulted in again. At most two, of one size; the process's
// memory stays that of its largest scan.
class kept_bands {
public:
    kept_bands() = default;
    kept_bands(const kept_bands&) = delete;
    kept_bands& operator=(const kept_bands&) = delete;
    ~kept_bands() { release(); }

    // A kept band of `bytes`, or nullptr; any of another size is unmapped.
    std::byte* take(std::size_t bytes) noexcept {
        const std::lock_guard lock(mutex_);
        if (bytes_ != bytes) {
            release();
            return nullptr;
        }
        return count_ > 0 ? bands_[--count_] : nullptr;
    }
    // Keeps `band` of `bytes` if there is room for it; false if not.
    bool keep(std::byte* band, std::size_t bytes) noexcept {
        const std::lock_guard lock(mutex_);
        if (bytes_ != bytes) {
            release();
            bytes_ = bytes;
        }
        if (count_ == std::size(bands_)) {
            return false;
        }
        bands_[count_++] = band;
        return true;
    }

private:
    void release() noexcept {
        while (count_ > 0) {
            (void)::munmap(bands_[--count_], whole_huge_pages(bytes_));
        }
    }

    std::mutex mutex_;
    std::size_t bytes_ = 0;
    std::byte* bands_[2] = {};
    std::size_t count_ = 0;
};

kept_bands& last_bands() noexcept {
    static kept_bands kept;
    return kept;
}

std::byte* allocate_band(std::size_t bytes) {
    if (bytes < huge_page) {
        return static_cast<std::byte*>(::operator new(bytes));
    }
    if (std::byte* kept = last_bands().take(bytes)) {
        return kept;
    }
    // A huge page more than needed, then what lies outside the aligned
    // middle given back.
    const std::size_t length = whole_huge_pages(bytes);
    void* mapped = ::mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* const base = static_cast<std::byte*>(mapped);
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(base) % huge_page;
    const std::size_t head = misalignment == 0 ? 0 : huge_page - misalignment;
    std::byte* const band = base + head;
    if (head > 0) {
        (void)::munmap(base, head);
    }
    if (head < huge_page) {
        (void)::munmap(band + length, huge_page - head);
    }
    (void)::madvise(band, length, MADV_HUGEPAGE);
    return band;
}

// Faults the band's pages in, writable, without touching what they hold:
// done by the worker while the row thread fills the first band, it spares
// the row thread the page faults (the kernel clears every new page). Safe
// beside the row thread's writes; a system without it (before Linux 5.14)
// faults the pages in as they are filled, as before.
void fault_in(std::byte* band, std::size_t bytes) noexcept {
#ifdef MADV_POPULATE_WRITE
    if (bytes >= huge_page) {
        (void)::madvise(band, whole_huge_pages(bytes), MADV_POPULATE_WRITE);
    }
#else
    (void)band;
    (void)bytes;
#endif
}

}  // namespace

void band_free::operator()(std::byte* band) const noexcept {
    if (bytes < huge_page) {
        ::operator delete(band);
    } else if (!last_bands().keep(band, bytes)) {
        (void)::munmap(band, whole_huge_pages(bytes));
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

band_worker::band_worker(std::size_t band_bytes, band_threading threading, band_work work)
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
    const std::span<const std::byte> band(bands_[*working_].get(), band_bytes_);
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
    for (const band_memory& band : bands_) {
        fault_in(band.get(), band_bytes_);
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
