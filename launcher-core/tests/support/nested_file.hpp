// A file in a test tree together with its missing parent directories. Test-only; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/temp_tree.hpp"

namespace launcher::testing {

inline void nested_file(const TempTree& tree, std::string_view rel,
                        std::string_view contents = "") {
  std::filesystem::create_directories((tree / rel).parent_path());
  tree.file(rel, contents);
}

}  // namespace launcher::testing
