// The file operations through which the install store (and the Java runtime store) read and
// durably write their files: one seam, so that a test can make any single write, flush or rename
// fail, or pause a process at a chosen document commit. Every program builds `RealInstallFs`.
//
// It extends the trust store's `StoreFs` (the four plain-path steps of `commit_document_via`), so
// an `InstallFs` serves wherever a `StoreFs` is asked for. Every failure is the system's I/O error.
// Any thread, several at once; `RealInstallFs` keeps no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "files/cap_dir.hpp"
#include "files/io_error.hpp"
#include "trust/store_fs.hpp"

namespace launcher::install {

class InstallFs : public trust::StoreFs {
 public:
  // Opens the regular single-link file `rel` for writing without following a link and flushes it.
  virtual files::IoResult<void> sync_staged(const files::CapDir& dir, std::string_view rel) = 0;
  // Moves a regular single-link file; never replaces an existing destination; flushes the
  // destination directory.
  virtual files::IoResult<void> place_staged(const files::CapDir& from_dir,
                                             std::string_view from_rel, const files::CapDir& to_dir,
                                             std::string_view to_rel) = 0;
  // Makes the child directory `name` exist and be empty, flushed with its parent; returns it held.
  virtual files::IoResult<files::CapDir> reset_tree(const files::CapDir& parent,
                                                    std::string_view name) = 0;
  // Reads the regular single-link file `rel` whole, without following a link.
  virtual files::IoResult<std::string> read_doc(const files::CapDir& dir, std::string_view rel) = 0;
  // Replaces the document `rel` durably: a new temporary sibling "{name}.tmp.{pid}-{nanos}-{n}"
  // (in the same subdirectory when `rel` has one) is written, flushed and renamed over it, then
  // the directory is flushed. A failure before the rename leaves the old document and removes the
  // temporary. An empty file name fails with InvalidInput "empty document name".
  virtual files::IoResult<void> commit_doc(const files::CapDir& dir, std::string_view rel,
                                           std::string_view bytes) = 0;
  // Reads a whole file by its path; a missing file fails with the not-found kind.
  virtual files::IoResult<std::string> read_file(const std::filesystem::path& path) = 0;
  // Names the implementation in diagnostics.
  virtual std::string describe() const = 0;
};

class RealInstallFs : public InstallFs {
 public:
  std::expected<void, std::string> write_tmp(const std::filesystem::path& path,
                                             std::string_view bytes) override;
  std::expected<void, std::string> sync_tmp(const std::filesystem::path& path) override;
  std::expected<void, std::string> commit_tmp(const std::filesystem::path& from,
                                              const std::filesystem::path& to) override;
  std::expected<void, std::string> sync_parent(const std::filesystem::path& path) override;
  files::IoResult<void> sync_staged(const files::CapDir& dir, std::string_view rel) override;
  files::IoResult<void> place_staged(const files::CapDir& from_dir, std::string_view from_rel,
                                     const files::CapDir& to_dir, std::string_view to_rel) override;
  files::IoResult<files::CapDir> reset_tree(const files::CapDir& parent,
                                            std::string_view name) override;
  files::IoResult<std::string> read_doc(const files::CapDir& dir, std::string_view rel) override;
  files::IoResult<void> commit_doc(const files::CapDir& dir, std::string_view rel,
                                   std::string_view bytes) override;
  files::IoResult<std::string> read_file(const std::filesystem::path& path) override;
  // "RealInstallFs".
  std::string describe() const override;
};

}  // namespace launcher::install
