/*
 * Reconciles the instance record files a previous daemon left behind. The recovery status and the
 * activation journal are loaded first, and records already in quarantine get their resources
 * reserved. The regular "*.json" files are then listed and handed to `Reconciler`, each judged
 * before the deadline or set aside after it. `Reconciler` writes straight into the unshared
 * `OwnerState`: barriers, reservations, leases, instances and committed activations. Both
 * documents are persisted at the end, even when there is no instances directory. A
 * `ReconciliationComplete` event reports how many games were adopted.
 */
#include "owner/reconciliation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "files/dir_stream.hpp"
#include "launch/profile_home.hpp"
#include "owner/activation_journal.hpp"
#include "owner/document_text.hpp"
#include "owner/instances.hpp"
#include "owner/recovery_status.hpp"
#include "owner/state.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The extension as a path library sees it: the text after the last dot, unless that dot begins
// the name.
bool has_json_extension(std::string_view name) {
  // For example, "a.json" gives true, ".json" gives false (dot at 0), and "a.json.bak" gives
  // false.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

// Read and parse failures are both reduced to text; callers here only test success.
std::expected<InstanceRecord, std::string> read_record(const fs::path& path) {
  auto text = read_document_text(path);
  if (!text) return std::unexpected(text.error().text());
  auto record = codec::from_text<InstanceRecord>(*text);
  if (!record) return std::unexpected(record.error().text());
  return *record;
}

// Records quarantined by an earlier run keep their resources reserved. An unreadable quarantine
// directory or record becomes a barrier, never a failure. The `opendir` only probes whether the
// directory exists and can be read; `rescan_quarantine` does the listing.
void rescan_quarantine_reserving(OwnerState& state, const fs::path& instances) {
  const fs::path quarantine = instances / quarantine_dir_name;
  files::DirStream dir(::opendir(quarantine.c_str()));
  if (!dir) {
    // `errno` is from the failed `opendir`; ENOENT means there is no quarantine yet, and nothing
    // needs reserving.
    if (errno == ENOENT) return;
    raise_barrier(state,
                  fmt::format("quarantine-unreadable: {}", files::IoError::last_os_error().text()));
    return;
  }
  dir.reset();
  for (const auto& name : rescan_quarantine(instances)) {
    if (!has_json_extension(name)) continue;
    const fs::path path = quarantine / name;
    if (auto record = read_record(path)) {
      state.reserve_quarantined(*record);
    } else {
      raise_barrier(state, fmt::format("quarantine-unparsable: {}", path.string()));
    }
  }
}

// The regular files named "*.json" directly in `instances`, in listing order; entries that cannot
// be read are skipped.
std::expected<std::vector<std::string>, CoreError> record_files(const fs::path& instances) {
  files::DirStream dir(::opendir(instances.c_str()));
  if (!dir) {
    return std::unexpected(
        CoreError::io(fmt::format("cannot scan instances at {}: {}", instances.string(),
                                  files::IoError::last_os_error().text())));
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (!has_json_extension(name)) continue;
    struct stat status {};
    // `AT_SYMLINK_NOFOLLOW` makes a symlink named "x.json" report as a link, so `S_ISREG` rejects
    // it.
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(status.st_mode)) names.push_back(name);
  }
  return names;
}

// Handles one record at a time. `budget_exhausted_` makes the budget barrier appear once, however
// many records pass the deadline.
class Reconciler {
 public:
  Reconciler(OwnerState& state, fs::path data_root)
      : state_(state),
        data_root_(std::move(data_root)),
        instances_(data_root_ / instances_dir_name) {}

  // An unreadable file is moved to quarantine with nothing reserved, since no record was read, and
  // becomes a barrier only if the move fails. Otherwise the verdict decides: a dead record is
  // unlinked, an uncertain one is quarantined with reservation, and an adoptable one must pass the
  // profile checks.
  void judge(const fs::path& path) {
    auto text = read_document_text(path);
    if (!text) {
      if (!quarantine_record(instances_, path)) {
        raise(fmt::format("instance-unreadable-unmovable: {} ({})", path.string(),
                          text.error().text()));
      }
      return;
    }
    auto parsed = codec::from_text<InstanceRecord>(*text);
    if (!parsed) {
      // Unlike an unreadable file, an unparsable record raises a barrier even when the move
      // succeeds.
      raise(quarantine_record(instances_, path)
                ? fmt::format("instance-unparsable: {}", path.string())
                : fmt::format("instance-unparsable-unmovable: {}", path.string()));
      return;
    }
    const InstanceRecord& record = *parsed;
    switch (verify_record(record)) {
      case Verdict::verifiably_dead:
        spdlog::info("Removing verifiably dead instance record: {}", record.instance_id);
        // The instance is unreserved only after its file is gone. If `unlink` fails, the
        // reservation stays and a barrier stands.
        if (::unlink(path.c_str()) != 0) {
          raise(fmt::format("dead-record-unremovable: {}", path.string()));
        } else {
          state_.unreserve_instance(record.instance_id);
        }
        return;
      case Verdict::uncertain:
        quarantine_reserving(record, path, "quarantine-unmovable");
        return;
      case Verdict::adoptable:
        break;
    }
    // A record with an empty profile needs neither a profile lease nor a home check.
    if (!record.profile.empty()) {
      // A refused lease means another adopted record already holds this game and profile, so this
      // later one in listing order is quarantined.
      if (!state_.acquire_profile_lease({record.game, record.profile, record.instance_id})) {
        quarantine_reserving(record, path, "conflict-newcomer-unmovable");
        return;
      }
      if (auto admissible =
              launch::profile_home_admissible(data_root_, record.game, record.profile);
          !admissible) {
        spdlog::info("Quarantining recovered instance with inadmissible profile home: {} ({})",
                     record.instance_id, admissible.error().message());
        // The lease taken above is released before quarantining, so a quarantined record ends with
        // no profile lease.
        state_.release_profile_lease(record.instance_id);
        quarantine_reserving(record, path, "inadmissible-profile-unmovable");
        return;
      }
    }
    adopt(record);
  }

  // Past the budget: quarantined without a verdict, its resources reserved when it reads.
  void set_aside(const fs::path& path) {
    if (!budget_exhausted_) {
      budget_exhausted_ = true;
      raise("recovery-budget-exhausted: unassessed records quarantined as unknown");
    }
    // Resources are reserved only when the record reads; the move to quarantine is attempted
    // either way.
    if (auto record = read_record(path)) state_.reserve_quarantined(*record);
    if (!quarantine_record(instances_, path)) {
      raise(fmt::format("quarantine-unmovable: {}", path.string()));
    }
  }

  std::uint64_t adopted() const { return adopted_; }

 private:
  void raise(const std::string& barrier) { raise_barrier(state_, barrier); }

  void quarantine_reserving(const InstanceRecord& record, const fs::path& path,
                            std::string_view unmovable) {
    state_.reserve_quarantined(record);
    if (!quarantine_record(instances_, path)) {
      raise(fmt::format("{}: {}", unmovable, path.string()));
    }
  }

  // The instance moves from reserved to leased, with version and runtime leases taken under its
  // id. "reconciled:<id>" (e.g. "reconciled:abc") is committed only if not already listed. The
  // record replaces any instance with the same id.
  void adopt(const InstanceRecord& record) {
    spdlog::info("Reconciling surviving child process: instance_id={}, pid={}, game={}",
                 record.instance_id, record.pid, record.game);
    state_.unreserve_instance(record.instance_id);
    state_.acquire_version_lease({record.game, record.channel, record.version_digest,
                                  record.instance_id, record.version_generation});
    state_.acquire_runtime_lease({record.runtime_digest, record.instance_id});
    const std::string activation = "reconciled:" + record.instance_id;
    auto& committed = state_.committed_activations;
    if (std::find(committed.begin(), committed.end(), activation) == committed.end()) {
      committed.push_back(activation);
    }
    state_.instances[record.instance_id] = record;
    ++adopted_;
  }

  OwnerState& state_;
  fs::path data_root_;
  fs::path instances_;
  bool budget_exhausted_ = false;
  std::uint64_t adopted_ = 0;
};

// The journal is persisted first; if that fails, the recovery status is not written.
std::expected<void, CoreError> persist_both(OwnerState& state, const fs::path& data_root) {
  if (auto journal = persist_journal(state, data_root); !journal) return journal;
  return persist_recovery_status(state, data_root);
}

}  // namespace

// The deadline starts before the loads, so slow loads use up part of the budget. The event is
// emitted only after a successful persist, and only if at least one game was adopted.
std::expected<void, CoreError> reconcile_surviving_children(OwnerState& state,
                                                            const fs::path& data_root,
                                                            std::chrono::nanoseconds budget) {
  const auto deadline = Clock::now() + budget;
  load_recovery_status(state, data_root);
  if (auto journal = load_journal(state, data_root); !journal) return journal;

  const fs::path instances = data_root / instances_dir_name;
  struct stat status {};
  // Any `stat` failure, not only a missing path, is treated as there being no records.
  if (::stat(instances.c_str(), &status) != 0) return persist_both(state, data_root);
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(
        CoreError::io(fmt::format("instances path is not a directory: {}", instances.string())));
  }
  rescan_quarantine_reserving(state, instances);
  auto names = record_files(instances);
  if (!names) return std::unexpected(names.error());

  Reconciler reconciler(state, data_root);
  for (const auto& name : *names) {
    const fs::path path = instances / name;
    // The deadline is checked once per record. With three records and the budget crossed while
    // judging the first, the other two are set aside.
    if (Clock::now() >= deadline) {
      reconciler.set_aside(path);
    } else {
      reconciler.judge(path);
    }
  }
  if (auto persisted = persist_both(state, data_root); !persisted) return persisted;
  if (reconciler.adopted() > 0) {
    state.emit_event(api::ReconciliationComplete{reconciler.adopted()});
  }
  return {};
}

}  // namespace launcher::owner
