// The owner of one install's staging directory, staging/<operation_id>/: it creates the directory
// empty and, unless disarmed, removes it (with one retry) when the install ends, logging a warning
// when that fails. The commit and the driver disarm it when they take the removal on themselves.
//
// One install owns its guard; never shared between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/io_error.hpp"

namespace launcher::install {

class InstallFs;

class StagingGuard {
 public:
  StagingGuard(files::CapDir staging_root, std::string staging_name)
      : staging_root_(std::move(staging_root)), staging_name_(std::move(staging_name)) {}
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard();

  // Makes staging/<name> exist empty (an old tree of that name removed) and holds it.
  files::IoResult<void> create(InstallFs& fs);
  // Releases the held staging directory; it stays on disk.
  void close_staging() { staging_dir_.reset(); }
  // Closes, removes the staging tree and disarms; `error` with any removal failure folded in.
  CoreError cleanup_error(CoreError error);
  void disarm() { disarmed_ = true; }

  const files::CapDir& staging_root() const { return staging_root_; }
  const std::string& staging_name() const { return staging_name_; }
  // Held between `create` and `close_staging`.
  const std::optional<files::CapDir>& staging_dir() const { return staging_dir_; }
  bool disarmed() const { return disarmed_; }

 private:
  files::CapDir staging_root_;
  std::string staging_name_;
  std::optional<files::CapDir> staging_dir_;
  bool disarmed_ = false;
};

}  // namespace launcher::install
