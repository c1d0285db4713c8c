// The per-user data directory pointed into a test's own directory while the value lives, so that
// a start without "--root" never touches the real user's data.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace launcher::app::testing {

class DataHome {
 public:
  explicit DataHome(const std::filesystem::path& path) {
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_ = old;
    ::setenv("XDG_DATA_HOME", path.c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace launcher::app::testing
