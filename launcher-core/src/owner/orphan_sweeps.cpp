/*
 * Provides sweeps that do nothing and collects the instance ids that sweeps must keep: the ids
 * from the state's instance records and reservations, plus the stems of JSON files in the
 * quarantine directory.
 */
#include "owner/orphan_sweeps.hpp"

#include <dirent.h>

#include "codec/utf8.hpp"
#include "files/dir_stream.hpp"
#include "owner/instances.hpp"
#include "owner/state.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;

class NoOrphanSweeps final : public OrphanSweeps {
 public:
  std::size_t sweep_orphan_snapshots(const fs::path&, const std::set<std::string>&) override {
    return 0;
  }
  std::size_t sweep_orphan_monitor_files(const fs::path&, const std::set<std::string>&) override {
    return 0;
  }
};

}  // namespace

std::shared_ptr<OrphanSweeps> no_orphan_sweeps() {
  return std::make_shared<NoOrphanSweeps>();
}

std::set<std::string> protected_sweep_ids(const OwnerState& state, const fs::path& data_root) {
  std::set<std::string> ids;
  for (const auto& [id, record] : state.instances) ids.insert(id);
  for (const auto& [key, id] : state.reserved_profiles) ids.insert(id);
  for (const auto& [key, id] : state.reserved_versions) ids.insert(id);
  for (const auto& [key, id] : state.reserved_runtimes) ids.insert(id);
  const fs::path quarantine = data_root / instances_dir_name / quarantine_dir_name;
  files::DirStream dir(::opendir(quarantine.c_str()));
  // If the quarantine directory cannot be opened, only the ids from the state are returned.
  if (!dir) return ids;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!codec::is_valid_utf8(name)) continue;
    const auto dot = name.rfind('.');
    // rfind takes the last dot, so "a.b.json" gives "a.b"; ".json" (dot at 0) and "abc" (no dot)
    // are skipped.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    ids.emplace(name.substr(0, dot));
  }
  return ids;
}

}  // namespace launcher::owner
