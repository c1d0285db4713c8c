#include "files/held_bytes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "support/patterned.hpp"

namespace launcher::files {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

// Bytes are kept in order whatever way they arrive: reserved and filled in place, or appended
// beyond the room, across the move from the heap to a mapping of its own.
TEST(HeldBytesTest, KeepsEveryByteAcrossGrowth) {
  struct Case {
    std::size_t reserved;
    std::size_t filled;    // written into the reserved room
    std::size_t appended;  // then appended
  };
  const Case cases[] = {
      {0, 0, 0},
      {0, 0, 5},
      {100, 100, 0},
      {100, 40, 1000},
      {huge_page - 1, huge_page - 1, 2},
      {huge_page, huge_page, 0},
      {(4 << 20) + 3, (4 << 20) + 3, 0},
      {65536, 65536, (4 << 20) + 7},
      {huge_page + 4096, 10, huge_page * 3},
  };
  for (const auto& c : cases) {
    const std::string first = testing::patterned(c.filled, 1);
    const std::string second = testing::patterned(c.appended, 2);
    HeldBytes held;
    ASSERT_TRUE(held.reserve(c.reserved));
    ASSERT_GE(held.spare().size(), c.reserved);
    if (!first.empty()) std::memcpy(held.spare().data(), first.data(), first.size());
    held.take(first.size());
    ASSERT_TRUE(held.append(second));
    EXPECT_EQ(held.size(), first.size() + second.size()) << c.reserved << "/" << c.appended;
    EXPECT_TRUE(held == first + second) << c.reserved << "/" << c.appended;

    HeldBytes moved(std::move(held));
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(moved == first + second);
  }
}

// A large buffer starts on a huge-page boundary, so the kernel can back it with huge pages.
TEST(HeldBytesTest, ALargeBufferStartsOnAHugePageBoundary) {
  HeldBytes held;
  ASSERT_TRUE(held.reserve(4 << 20));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(held.spare().data()) % huge_page, 0u);
  HeldBytes other;
  ASSERT_TRUE(other.append("x"));
  other = std::move(held);
  EXPECT_EQ(other.spare().size(), std::size_t{4} << 20);
}

}  // namespace
}  // namespace launcher::files
