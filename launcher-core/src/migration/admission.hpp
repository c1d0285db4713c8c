// The process-wide admission of legacy migration runs, one per source directory.
//
// A run is admitted for a source directory only by inserting the directory's identity (see
// `dir_identity`) into one process-wide set; while the identity is there, another run for the
// same directory, however its path is written, is refused. The admission ends, and the identity
// leaves the set, when its guard is dropped. The set is created empty on first use and lives to
// the end of the process. Any thread: one mutex guards each insert and each remove and nothing
// else.
#pragma once

#include <optional>

#include "files/dir_identity.hpp"

namespace launcher::migration {

class MigrationAdmission {
 public:
  // Inserts `id`; none (and nothing changed) when a run for that directory is already admitted.
  static std::optional<MigrationAdmission> try_admit(files::DirIdentity id);

  MigrationAdmission(MigrationAdmission&& other) noexcept;
  MigrationAdmission& operator=(MigrationAdmission&& other) noexcept;
  MigrationAdmission(const MigrationAdmission&) = delete;
  MigrationAdmission& operator=(const MigrationAdmission&) = delete;
  // Removes the identity from the set.
  ~MigrationAdmission();

  files::DirIdentity identity() const { return *id_; }

 private:
  explicit MigrationAdmission(files::DirIdentity id) : id_(id) {}
  void end();

  std::optional<files::DirIdentity> id_;
};

}  // namespace launcher::migration
