/*
 * Decides whether a recorded game process can be adopted by probing the live system. A pid first
 * is checked for liveness, then zombie state, then start time and boot identity against the
 * record. It also validates instance ids before they name paths, and moves untrusted record files
 * into a quarantine directory whose contents can be listed.
 */
#include "owner/instances.hpp"

#include <spdlog/spdlog.h>

#include <system_error>

#include "text/utf8_lossy.hpp"

namespace launcher::owner {
namespace {

constexpr std::size_t max_instance_id_bytes = 128;

namespace fs = std::filesystem;

// Even a provably live process stays uncertain unless the version digest, a nonzero generation and
// the runtime digest are all recorded.
Verdict completeness(const InstanceRecord& record) {
  if (record.version_digest.empty() || record.version_generation == 0 ||
      record.runtime_digest.empty()) {
    return Verdict::uncertain;
  }
  return Verdict::adoptable;
}

}  // namespace

bool is_safe_instance_id(std::string_view id) {
  if (id.empty() || id.size() > max_instance_id_bytes) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Verdict verify_record(const InstanceRecord& record) {
  // pid 0 (unset) and pid 1 are taken as dead without probing.
  if (record.pid < 2) return Verdict::verifiably_dead;
  switch (platform::probe_liveness(record.pid)) {
    case platform::Liveness::gone:
      return Verdict::verifiably_dead;
    case platform::Liveness::unknown:
      return Verdict::uncertain;
    case platform::Liveness::alive:
      break;
  }
  // A zombie answers liveness probes but has exited, so it counts as dead.
  if (const auto now = platform::read_process_record(record.pid); now && now->zombie) {
    return Verdict::verifiably_dead;
  }
  // The nanosecond start time is preferred. The whole-second time is used only when it is absent.
  if (record.process_start_time_nanos) {
    const auto identity = platform::current_process_identity(record.pid);
    if (!identity) return Verdict::uncertain;
    // Boot identities are compared only when both sides are non-empty. Otherwise the start time
    // alone decides.
    const bool compare_boot =
        record.boot_identity && !record.boot_identity->empty() && !identity->boot_identity.empty();
    if (identity->process_start_time_nanos != *record.process_start_time_nanos) {
      return Verdict::verifiably_dead;
    }
    if (compare_boot && identity->boot_identity != *record.boot_identity) {
      return Verdict::verifiably_dead;
    }
    return completeness(record);
  }
  if (record.process_start_time) {
    const auto now = platform::read_process_record(record.pid);
    // Without a readable, non-zombie process record, seconds cannot be compared, so the verdict is
    // uncertain rather than dead.
    if (!now || now->zombie) return Verdict::uncertain;
    if (now->start_seconds != *record.process_start_time) return Verdict::verifiably_dead;
    return completeness(record);
  }
  // With no start time of either kind, a reused pid cannot be ruled out.
  return Verdict::uncertain;
}

bool quarantine_record(const fs::path& instances_dir, const fs::path& record_path) {
  const auto quarantine = instances_dir / quarantine_dir_name;
  std::error_code ec;
  fs::create_directories(quarantine, ec);
  if (ec) return false;
  const auto name = record_path.filename();
  if (name.empty()) return false;
  const auto destination = quarantine / name;
  // When rename fails, for example across file systems, copy then remove is tried.
  fs::rename(record_path, destination, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(record_path, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    // If removal fails, the copy stays in quarantine but the result is false.
    fs::remove(record_path, ec);
    if (ec) return false;
  }
  spdlog::info("Quarantined uncertain instance record: {}", text::utf8_lossy(destination.native()));
  return true;
}

std::vector<std::string> rescan_quarantine(const fs::path& instances_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(instances_dir / quarantine_dir_name, ec);
  if (ec) return names;
  // An error while advancing ends the listing and keeps the names gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(text::utf8_lossy(it->path().filename().native()));
  }
  return names;
}

}  // namespace launcher::owner

LAUNCHER_CODEC_INSTANTIATE(launcher::owner::InstanceRecord);
