// Memory for the large working arrays of the heavy products (bands of rows,
// a product's transforms and sums), mapped on its own at a 2 MiB boundary
// and given to the system's huge pages where it offers them on request
// (transparent huge pages in "madvise" mode). A 4 KiB page costs a page
// fault and the kernel's clearing the first time it is touched: on a
// virtual machine about 10 us each, 11 ms for 4 MiB, against 0.3 ms for the
// same memory in two huge pages. The memory and its contents are the same
// either way; only the cost of touching it first changes.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

namespace dorvex {

// Huge pages are this large on x86-64 and arm64 with 4 KiB pages.
inline constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Whether this build runs under the address sanitizer, which sees the bounds
// of each block taken from the heap but not of pieces of one mapping.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool address_sanitized = true;
#else
inline constexpr bool address_sanitized = false;
#endif
#else
inline constexpr bool address_sanitized = false;
#endif

// One mapping of at least `bytes`, 2 MiB-aligned: every whole 2 MiB of it
// may be a huge page, the rest is in ordinary pages, so it holds no more
// memory than its size rounded to 4 KiB. Its pages are zero until written.
// Under the address sanitizer (address_sanitized), a block of the heap
// instead, zero and aligned alike, whose bounds the sanitizer sees.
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

// Hands out pieces of one block of memory, in order, and frees them all at
// once with the arena (a std::pmr::monotonic_buffer_resource over it): arrays
// that live as long as each other share its pages instead of each taking
// fresh ones. When the memory is used up, further pieces come from the heap.
// Under the address sanitizer every piece comes from the heap on its own
// (and is freed with the arena), so that the sanitizer still sees the
// bounds of each array.
class page_arena {
public:
    // Pieces of a page_memory of its own. Throws std::bad_alloc.
    explicit page_arena(std::size_t bytes);
    // Pieces of `borrowed`, memory the caller owns and no longer uses (such
    // as arrays that are done with, whose pages are faulted in already),
    // which must outlive the arena; empty: pieces from the heap.
    explicit page_arena(std::span<std::byte> borrowed);
    page_arena(const page_arena&) = delete;
    page_arena& operator=(const page_arena&) = delete;
    ~page_arena();

    [[nodiscard]] std::pmr::memory_resource* resource() noexcept;

private:
    // Each piece from the heap on its own, all freed with the arena.
    class heap_pieces final : public std::pmr::memory_resource {
    public:
        heap_pieces() = default;
        heap_pieces(const heap_pieces&) = delete;
        heap_pieces& operator=(const heap_pieces&) = delete;
        ~heap_pieces() override;

    private:
        struct piece {
            void* memory;
            std::size_t alignment;
        };
        void* do_allocate(std::size_t bytes, std::size_t alignment) override;
        void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override;
        [[nodiscard]] bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
            return this == &other;
        }
        std::vector<piece> pieces_;
    };

    page_memory memory_;
    std::optional<std::pmr::monotonic_buffer_resource> pieces_;
    heap_pieces heap_;
};

}  // namespace dorvex
