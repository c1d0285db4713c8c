/*
 * Tests LexicalPath, which compares paths by their text with repeated slashes and "." names
 * dropped, and whose parent() climbs one name at a time.
 */
#include "files/lexical_path.hpp"

#include <gtest/gtest.h>

namespace launcher::files {
namespace {

TEST(LexicalPathTest, EqualityIgnoresSeparatorsAndInnerDots) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // ".." is never collapsed, case matters, and a leading "./" or "/" is kept, so "./a" differs
  // from "a".
  const Case cases[] = {
      {"/x/y", "/x/y/", true}, {"/x//y", "/x/y", true},  {"/x/./y", "/x/y", true},
      {"a/b", "a/./b/", true}, {"/x/../y", "/y", false}, {"/X/y", "/x/y", false},
      {"./a", "a", false},     {"/a", "a", false},       {"/", "//", true},
      {".", "./", true},       {"a/..", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LexicalPath::parse(c.a) == LexicalPath::parse(c.b), c.equal) << c.a << " " << c.b;
  }
}

TEST(LexicalPathTest, ParentsClimbToTheFirstComponent) {
  std::vector<std::string> seen;
  for (auto p = std::optional(LexicalPath::parse("/x/./y//z/")); p; p = p->parent()) {
    seen.push_back(p->text());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"/x/y/z", "/x/y", "/x", "/"}));
  seen.clear();
  for (auto p = std::optional(LexicalPath::parse("./a/b")); p; p = p->parent()) {
    seen.push_back(p->text());
  }
  // A relative path starting with "./" climbs through "." to the empty path before parent() gives
  // nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"./a/b", "./a", ".", ""}));
}

}  // namespace
}  // namespace launcher::files
