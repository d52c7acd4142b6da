// Memory for the large working arrays of the heavy products (bands of rows,
// the spectrum's transforms and sums), mapped on its own at a 2 MiB boundary
// and given to the system's huge pages where it offers them on request
// (transparent huge pages in "madvise" mode). A 4 KiB page costs a page
// fault and the kernel's clearing the first time it is touched: on a
// virtual machine about 10 us each, 11 ms for 4 MiB, against 0.3 ms for the
// same memory in two huge pages. The memory and its contents are the same
// either way; only the cost of touching it first changes.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace dorvex {

// Huge pages are this large on x86-64 and arm64 with 4 KiB pages.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// One mapping of at least `bytes`, 2 MiB-aligned: every whole 2 MiB of it
// may be a huge page, the rest is in ordinary pages, so it holds no more
// memory than its size rounded to 4 KiB. Its pages are zero until written.
class page_memory {
public:
    page_memory() noexcept = default;
    // Throws std::bad_alloc.
    explicit page_memory(std::size_t bytes);
    page_memory(page_memory&& other) noexcept;
    page_memory& operator=(page_memory&& other) noexcept;
    page_memory(const page_memory&) = delete;
    page_memory& operator=(const page_memory&) = delete;
    ~page_memory();

    [[nodiscard]] std::byte* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }

    // Faults every page in, writable, without changing what it holds (a
    // hint: before Linux 5.14, pages are faulted in as they are touched).
    void fault_in() const noexcept;

private:
    std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

// Hands out pieces of one page_memory, in order, and frees them all at once
// with the resource (a std::pmr::monotonic_buffer_resource over it): arrays
// that live as long as each other share huge pages instead of each taking
// ordinary ones. When the memory is used up, further pieces come from the
// heap.
class page_arena {
public:
    // Throws std::bad_alloc.
    explicit page_arena(std::size_t bytes);

    [[nodiscard]] std::pmr::memory_resource* resource() noexcept { return &pieces_; }

private:
    page_memory memory_;
    std::pmr::monotonic_buffer_resource pieces_;
};

}  // namespace dorvex
