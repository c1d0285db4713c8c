// Changes the process's working directory while it lives and changes it back afterwards, for code
// that looks for files relative to the working directory.
#pragma once

#include <filesystem>

namespace launcher::testing {

class CurrentDirGuard {
 public:
  explicit CurrentDirGuard(const std::filesystem::path& dir)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  CurrentDirGuard(const CurrentDirGuard&) = delete;
  CurrentDirGuard& operator=(const CurrentDirGuard&) = delete;
  ~CurrentDirGuard() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }

 private:
  std::filesystem::path previous_;
};

}  // namespace launcher::testing
