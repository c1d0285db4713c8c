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
  const std::vector<std::string> parts = {testing::patterned(5, 1),
                                          testing::patterned(4096 + 7, 2),
                                          "",
                                          testing::patterned((4 << 20) + 3, 3),
                                          testing::patterned(100, 4),
                                          testing::patterned((3 << 20) + 5, 5)};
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

  // The same bytes land in a file the kernel copies into directly and in one opened to append,
  // which the kernel refuses to copy into that way (as it does files on file systems without
  // splice writes): the bytes are then read out and written.
  for (const int append : {0, O_APPEND}) {
    SCOPED_TRACE(append == 0 ? "plain" : "append");
    TempTree tree;
    const auto path = tree / "copy";
    UniqueFd out(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | append, 0600));
    ASSERT_TRUE(out.valid());
    ASSERT_EQ(::write(out.get(), "head", 4), 4);
    for (const std::size_t i : {4, 0, 2, 5}) {
      const auto copied = held->copy_to(out.get(), ranges[i]);
      ASSERT_TRUE(copied) << i << ": " << copied.error().text();
    }
    // A range let go reads as zeros.
    ASSERT_TRUE(held->copy_to(out.get(), ranges[1]));
    const std::string expected =
        "head" + parts[4] + parts[0] + parts[5] + std::string(parts[1].size(), '\0');
    const std::string copy = tree.read("copy");
    EXPECT_EQ(copy.size(), expected.size());
    EXPECT_TRUE(copy == expected) << "the copy's bytes differ";  // megabytes: not printed

    EXPECT_FALSE(held->copy_to(out.get(), {held->size() - 2, 3}).has_value());
  }
  EXPECT_FALSE(held->copy_to(-1, ranges[0]).has_value());
}

}  // namespace
}  // namespace launcher::files
