#include "page_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <new>
#include <utility>

namespace dorvex {
namespace {

constexpr std::size_t small_page = 4096;

std::size_t whole_small_pages(std::size_t bytes) noexcept {
    return (bytes + small_page - 1) / small_page * small_page;
}

}  // namespace

page_memory::page_memory(std::size_t bytes) : size_(whole_small_pages(bytes == 0 ? 1 : bytes)) {
    // A huge page more than needed, then what lies outside the aligned
    // middle given back.
    void* mapped = ::mmap(nullptr, size_ + huge_page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    auto* const base = static_cast<std::byte*>(mapped);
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
        page_memory gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

page_memory::~page_memory() {
    if (data_ != nullptr) {
        (void)::munmap(data_, size_);
    }
}

void page_memory::fault_in() const noexcept {
#ifdef MADV_POPULATE_WRITE
    if (data_ != nullptr) {
        (void)::madvise(data_, size_, MADV_POPULATE_WRITE);
    }
#endif
}

page_arena::page_arena(std::size_t bytes)
    : memory_(bytes), pieces_(memory_.data(), memory_.size(), std::pmr::new_delete_resource()) {}

}  // namespace dorvex
