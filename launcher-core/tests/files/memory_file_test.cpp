#include "files/memory_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/patterned.hpp"
#include "support/temp_tree.hpp"

namespace launcher::files {
namespace {

using testing::TempTree;

// Each range copies out exactly its own bytes, wherever the target file stands, also after
// bytes appended for nothing were dropped and after a neighbour's range was let go.
TEST(MemoryFileTest, RangesCopyOutTheirOwnBytes) {
  auto held = MemoryFile::create("test");
  ASSERT_TRUE(held.has_value());
  const std::vector<std::string> parts = {testing::patterned(5, 1), testing::patterned(4096 + 7, 2),
                                          "", testing::patterned((4 << 20) + 3, 3),
                                          testing::patterned(100, 4)};
  std::vector<MemoryFile::Range> ranges;
  for (const auto& part : parts) {
    const auto start = held->size();
    ASSERT_TRUE(held->append(part).has_value());
    ranges.push_back({start, part.size()});
    // Bytes appended for something that came to nothing leave no trace.
    ASSERT_TRUE(held->append(testing::patterned(70000, 9)).has_value());
    held->truncate(start + part.size());
  }
  held->release(ranges[1]);  // not on page boundaries: its neighbours keep every byte
  held->release(ranges[3]);

  TempTree tree;
  const auto path = tree / "copy";
  UniqueFd out(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(out.valid());
  ASSERT_EQ(::write(out.get(), "head", 4), 4);
  for (const std::size_t i : {4, 0, 2}) ASSERT_TRUE(held->copy_to(out.get(), ranges[i]));
  EXPECT_EQ(tree.read("copy"), "head" + parts[4] + parts[0]);
  // A range let go reads as zeros.
  ASSERT_TRUE(held->copy_to(out.get(), ranges[1]));
  EXPECT_EQ(tree.read("copy"), "head" + parts[4] + parts[0] + std::string(parts[1].size(), '\0'));

  EXPECT_FALSE(held->copy_to(out.get(), {held->size() - 2, 3}).has_value());
  EXPECT_FALSE(held->copy_to(-1, ranges[0]).has_value());
}

}  // namespace
}  // namespace launcher::files
