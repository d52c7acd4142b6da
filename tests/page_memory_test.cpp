// Memory in huge pages: a mapping of the size asked for, on a 2 MiB
// boundary, zero until written, given up with its owner; an arena whose
// pieces are aligned as asked and come from the heap once it is used up.
#include "page_memory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace {

using dorvex::huge_page_bytes;
using dorvex::page_arena;
using dorvex::page_memory;

class page_memory_sizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(page_memory_sizes, is_aligned_zero_and_writable_to_its_last_byte) {
    const std::size_t bytes = GetParam();
    const page_memory memory(bytes);
    ASSERT_NE(memory.data(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.data()) % huge_page_bytes, 0U);
    EXPECT_GE(memory.size(), bytes);
    EXPECT_EQ(memory.size() % 4096, 0U);
    EXPECT_LT(memory.size() - bytes, 4096U);
    memory.fault_in();
    const std::byte* const begin = memory.data();
    const std::byte* const end = begin + memory.size();
    EXPECT_TRUE(std::all_of(begin, end, [](std::byte b) { return b == std::byte{0}; }));
    memory.data()[memory.size() - 1] = std::byte{0x5a};
    EXPECT_EQ(end[-1], std::byte{0x5a});
}

INSTANTIATE_TEST_SUITE_P(sizes, page_memory_sizes,
                         ::testing::Values(std::size_t{1}, std::size_t{4096}, huge_page_bytes - 1, huge_page_bytes,
                                           huge_page_bytes + 1, 3 * huge_page_bytes + std::size_t{4096} * 5));

TEST(page_memory, moves_its_mapping_and_leaves_the_source_empty) {
    page_memory first(huge_page_bytes);
    std::byte* const mapping = first.data();
    mapping[0] = std::byte{1};
    page_memory second(std::move(first));
    EXPECT_EQ(first.data(), nullptr);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_EQ(second.data(), mapping);
    page_memory third(4096);
    third = std::move(second);
    EXPECT_EQ(third.data(), mapping);
    EXPECT_EQ(third.data()[0], std::byte{1});
}

TEST(page_arena, gives_aligned_pieces_in_its_memory_then_from_the_heap) {
    page_arena arena(huge_page_bytes);
    std::pmr::memory_resource& memory = *arena.resource();
    void* const small = memory.allocate(3, 1);
    void* const aligned = memory.allocate(1000, 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned) % 64, 0U);
    EXPECT_NE(small, aligned);
    // More than is left: from the heap, whole and usable.
    auto* const beyond = static_cast<std::byte*>(memory.allocate(huge_page_bytes, 64));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(beyond) % 64, 0U);
    std::fill(beyond, beyond + huge_page_bytes, std::byte{7});
    EXPECT_EQ(beyond[huge_page_bytes - 1], std::byte{7});
}

// Borrowed memory holds the pieces (but under the address sanitizer, which
// is to see each piece's bounds, and when there is none): from the heap.
TEST(page_arena, gives_pieces_of_borrowed_memory_then_from_the_heap) {
    std::vector<std::byte> borrowed(4096);
    const auto within = [&borrowed](const void* piece) {
        const auto* byte = static_cast<const std::byte*>(piece);
        return byte >= borrowed.data() && byte < borrowed.data() + borrowed.size();
    };
    page_arena arena{std::span<std::byte>(borrowed)};
    std::pmr::memory_resource& memory = *arena.resource();
    void* const first = memory.allocate(1000, 8);
    void* const second = memory.allocate(1000, 64);
    EXPECT_EQ(within(first), !dorvex::address_sanitized);
    EXPECT_EQ(within(second), !dorvex::address_sanitized);
    EXPECT_FALSE(within(memory.allocate(4096, 8)));

    page_arena none{std::span<std::byte>()};
    auto* const piece = static_cast<std::byte*>(none.resource()->allocate(100, 16));
    std::fill(piece, piece + 100, std::byte{3});
    EXPECT_EQ(piece[99], std::byte{3});
}

}  // namespace
