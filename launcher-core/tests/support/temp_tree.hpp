// A temporary directory for tests on real files, removed with everything in it when dropped, and
// small helpers that build entries of every kind inside it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "files/dir_identity.hpp"

namespace launcher::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

  // Each creates the entry at `rel` below the tree (parents must exist) and fails the test if the
  // system refuses.
  void dir(std::string_view rel) const;
  void file(std::string_view rel, std::string_view contents = "") const;
  void link(std::string_view rel, std::string_view target) const;
  void hardlink(std::string_view rel, std::string_view existing) const;
  void fifo(std::string_view rel) const;
  void socket(std::string_view rel) const;

  std::string read(std::string_view rel) const;
  bool exists(std::string_view rel) const;  // without following a link at `rel`
  // The identity of the entry at `rel` (the tree itself for ""), following links.
  files::DirIdentity identity(std::string_view rel = "") const;

 private:
  std::filesystem::path path_;
};

files::DirIdentity identity_of_path(const std::filesystem::path& path);

}  // namespace launcher::testing
