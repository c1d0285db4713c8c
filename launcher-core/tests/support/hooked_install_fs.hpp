// A file seam for tests of the install store: the real operations, each preceded by a hook that
// may fail it, pause the process at it, or let it run. Header-only, so that test-only helper
// executables (which link the core library alone) can use it too.
//
// Threads: the hook is called on the caller's thread; a hook shared by several threads guards its
// own state.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "install/install_fs.hpp"

namespace launcher::testing {

enum class InstallFsStep {
  write_tmp,
  sync_tmp,
  commit_tmp,
  sync_parent,
  sync_staged,
  place_staged,
  reset_tree,
  read_doc,
  commit_doc,
  read_file,
};

// Called before a step with the step and the path or relative name it works on (the destination
// of a move). An error fails the step before the real operation runs.
using InstallFsHook =
    std::function<std::optional<files::IoError>(InstallFsStep step, std::string_view name)>;

class HookedInstallFs : public install::RealInstallFs {
 public:
  explicit HookedInstallFs(InstallFsHook hook) : hook_(std::move(hook)) {}

  std::expected<void, std::string> write_tmp(const std::filesystem::path& path,
                                             std::string_view bytes) override {
    if (auto failed = before(InstallFsStep::write_tmp, path.native())) {
      return std::unexpected(failed->text());
    }
    return RealInstallFs::write_tmp(path, bytes);
  }
  std::expected<void, std::string> sync_tmp(const std::filesystem::path& path) override {
    if (auto failed = before(InstallFsStep::sync_tmp, path.native())) {
      return std::unexpected(failed->text());
    }
    return RealInstallFs::sync_tmp(path);
  }
  std::expected<void, std::string> commit_tmp(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override {
    if (auto failed = before(InstallFsStep::commit_tmp, to.native())) {
      return std::unexpected(failed->text());
    }
    return RealInstallFs::commit_tmp(from, to);
  }
  std::expected<void, std::string> sync_parent(const std::filesystem::path& path) override {
    if (auto failed = before(InstallFsStep::sync_parent, path.native())) {
      return std::unexpected(failed->text());
    }
    return RealInstallFs::sync_parent(path);
  }
  files::IoResult<void> sync_staged(const files::CapDir& dir, std::string_view rel) override {
    if (auto failed = before(InstallFsStep::sync_staged, rel)) return std::unexpected(*failed);
    return RealInstallFs::sync_staged(dir, rel);
  }
  files::IoResult<void> place_staged(const files::CapDir& from_dir, std::string_view from_rel,
                                     const files::CapDir& to_dir,
                                     std::string_view to_rel) override {
    if (auto failed = before(InstallFsStep::place_staged, to_rel)) return std::unexpected(*failed);
    return RealInstallFs::place_staged(from_dir, from_rel, to_dir, to_rel);
  }
  files::IoResult<files::CapDir> reset_tree(const files::CapDir& parent,
                                            std::string_view name) override {
    if (auto failed = before(InstallFsStep::reset_tree, name)) return std::unexpected(*failed);
    return RealInstallFs::reset_tree(parent, name);
  }
  files::IoResult<std::string> read_doc(const files::CapDir& dir, std::string_view rel) override {
    if (auto failed = before(InstallFsStep::read_doc, rel)) return std::unexpected(*failed);
    return RealInstallFs::read_doc(dir, rel);
  }
  files::IoResult<void> commit_doc(const files::CapDir& dir, std::string_view rel,
                                   std::string_view bytes) override {
    if (auto failed = before(InstallFsStep::commit_doc, rel)) return std::unexpected(*failed);
    return RealInstallFs::commit_doc(dir, rel, bytes);
  }
  files::IoResult<std::string> read_file(const std::filesystem::path& path) override {
    if (auto failed = before(InstallFsStep::read_file, path.native())) {
      return std::unexpected(*failed);
    }
    return RealInstallFs::read_file(path);
  }
  std::string describe() const override { return "HookedInstallFs"; }

 private:
  std::optional<files::IoError> before(InstallFsStep step, std::string_view name) {
    return hook_ ? hook_(step, name) : std::nullopt;
  }
  InstallFsHook hook_;
};

// The error a failing hook gives.
inline files::IoError injected_io_failure() {
  return files::IoError(files::IoErrorKind::Other, "injected failure");
}

// A hook that pauses the process before the commit of a document whose name starts with
// `prefix` ("completion-", "activation.journal.json", "activation.json"): it creates `marker`
// (so that a test watching for it knows the process stands there, to kill it) and then waits up
// to `longest` before letting the commit run.
inline InstallFsHook pause_before_document(std::string prefix, std::filesystem::path marker,
                                           std::chrono::milliseconds longest) {
  return [prefix = std::move(prefix), marker = std::move(marker), longest](
             InstallFsStep step, std::string_view name) -> std::optional<files::IoError> {
    if (step == InstallFsStep::commit_doc && name.starts_with(prefix)) {
      std::ofstream(marker) << name;
      std::this_thread::sleep_for(longest);
    }
    return std::nullopt;
  };
}

}  // namespace launcher::testing
