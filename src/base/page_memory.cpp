/*
 * Cuts a 2 MiB-aligned block out of a larger anonymous mapping and serves container allocations
 * from such a block. page_arena lays a monotonic resource over its own page_memory or over
 * borrowed bytes, and falls back to heap_pieces when it has neither. The address_sanitized
 * constant chooses between heap and mapping, and a block must be released by the same branch that
 * acquired it. A null data_ marks a page_memory that owns nothing, as after a move.
 */
#include "page_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

namespace dorvex {
namespace {

constexpr std::size_t small_page = 4096;

std::size_t whole_small_pages(std::size_t bytes) noexcept {
    // Rounds up: 4097 gives 8192, while 4096 stays 4096.
    return (bytes + small_page - 1) / small_page * small_page;
}

}  // namespace

page_memory::page_memory(std::size_t bytes) : size_(whole_small_pages(bytes == 0 ? 1 : bytes)) {
    if (address_sanitized) {
        // From the heap, zero, so that the sanitizer sees its bounds.
        data_ = ::new (std::align_val_t{huge_page_bytes}) std::byte[size_]();
        return;
    }
    // A huge page more than needed, then what lies outside the aligned
    // middle given back.
    void* mapped = ::mmap(nullptr, size_ + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* const base = static_cast<std::byte*>(mapped);
    // With base 12 KiB past a boundary, head is 2036 KiB and the tail given back below is the
    // other 12 KiB.
    const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(base) % huge_page_bytes;
    const std::size_t head = misalignment == 0 ? 0 : huge_page_bytes - misalignment;
    data_ = base + head;
    if (head > 0) {
        (void)::munmap(base, head);
    }
    if (head < huge_page_bytes) {
        (void)::munmap(data_ + size_, huge_page_bytes - head);
    }
    if (size_ >= huge_page_bytes) {
        (void)::madvise(data_, size_, MADV_HUGEPAGE);
    }
}

page_memory::page_memory(page_memory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

page_memory& page_memory::operator=(page_memory&& other) noexcept {
    if (this != &other) {
        // Takes the old block and releases it on leaving this scope. Without the self-check, a
        // self-move would free the block and leave the object empty.
        page_memory gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

page_memory::~page_memory() {
    if (data_ == nullptr) {
        return;
    }
    if (address_sanitized) {
        ::operator delete[](data_, std::align_val_t{huge_page_bytes});
    } else {
        (void)::munmap(data_, size_);
    }
}

void page_memory::fault_in() const noexcept {
#ifdef MADV_POPULATE_WRITE
    if (data_ != nullptr && !address_sanitized) {
        (void)::madvise(data_, size_, MADV_POPULATE_WRITE);
    }
#endif
}

page_arena::page_arena(std::size_t bytes) {
    if (!address_sanitized) {
        memory_ = page_memory(bytes);
        pieces_.emplace(memory_.data(), memory_.size(), std::pmr::new_delete_resource());
    }
}

page_arena::page_arena(std::span<std::byte> borrowed) {
    if (!address_sanitized && !borrowed.empty()) {
        pieces_.emplace(borrowed.data(), borrowed.size(), std::pmr::new_delete_resource());
    }
}

page_arena::~page_arena() = default;

std::pmr::memory_resource* page_arena::resource() noexcept {
    // Unset under the sanitizer and for an empty borrowed span.
    if (pieces_) {
        return &*pieces_;
    }
    return &heap_;
}

page_arena::heap_pieces::~heap_pieces() {
    for (const piece& each : pieces_) {
        ::operator delete (each.memory, std::align_val_t{each.alignment});
    }
}

void* page_arena::heap_pieces::do_allocate(std::size_t bytes, std::size_t alignment) {
    // Room is made first, so that push_back cannot throw once the memory is taken, which would
    // leak it.
    pieces_.reserve(pieces_.size() + 1);
    void* const memory = ::operator new (bytes, std::align_val_t{alignment});
    pieces_.push_back({memory, alignment});
    return memory;
}

void page_arena::heap_pieces::do_deallocate(void* memory, std::size_t /*bytes*/, std::size_t alignment) {
    const auto found =
        std::find_if(pieces_.begin(), pieces_.end(), [memory](const piece& each) { return each.memory == memory; });
    // Taken off the list so that the destructor does not free it a second time; a pointer that is
    // not listed is left alone.
    if (found != pieces_.end()) {
        pieces_.erase(found);
        ::operator delete (memory, std::align_val_t{alignment});
    }
}

}  // namespace dorvex
