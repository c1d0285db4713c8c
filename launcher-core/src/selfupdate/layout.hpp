// Where the self-update's documents and the launcher generations lie: the data root holds the
// generation pointer and every self-update document directly; the install root holds the
// generations under "launcher-generations", each named by its build identity. A plain value;
// any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace launcher::selfupdate {

inline constexpr std::string_view generations_dir_name = "launcher-generations";

struct SelfUpdateLayout {
  std::filesystem::path data_root;
  std::filesystem::path install_root;

  // The owner daemon's layout: the install root is the data root joined with "installs".
  static SelfUpdateLayout of_data_root(const std::filesystem::path& data_root) {
    return {data_root, data_root / "installs"};
  }

  // install_root / "launcher-generations" / identity. Forms the path only.
  std::filesystem::path generation_dir(std::string_view build_identity) const {
    return install_root / generations_dir_name / build_identity;
  }
};

}  // namespace launcher::selfupdate
