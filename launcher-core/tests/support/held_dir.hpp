// Holding test directories and checking the held-directory layer's refusals.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "files/cap_dir.hpp"

namespace launcher::testing {

inline files::CapDir hold(const std::filesystem::path& path) {
  auto dir = files::walk_path(path, false);
  EXPECT_TRUE(dir) << dir.error().text();
  return std::move(*dir);
}

// Fills "{}" in a message template with the held directory's label.
inline std::string at_label(std::string_view text, const files::CapDir& dir) {
  std::string out(text);
  if (auto pos = out.find("{}"); pos != std::string::npos) out.replace(pos, 2, dir.label());
  return out;
}

struct Refusal {
  files::IoErrorKind kind;
  std::string_view text;  // "{}" stands for the held directory's label
};

template <class T>
void expect_refused(const files::IoResult<T>& result, const Refusal& refusal,
                    const files::CapDir& dir, std::string_view what) {
  ASSERT_FALSE(result) << what;
  EXPECT_EQ(result.error().kind(), refusal.kind) << what;
  EXPECT_EQ(result.error().text(), at_label(refusal.text, dir)) << what;
}

}  // namespace launcher::testing
