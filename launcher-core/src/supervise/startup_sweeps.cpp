/*
 * Clears leftovers at daemon start: snapshot directories and monitor files whose instance id is
 * not in the kept set. StartupSweeps hands both sweeps to the owner through the OrphanSweeps
 * interface.
 */
#include "supervise/startup_sweeps.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "launch/snapshot.hpp"
#include "monitor/records.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::supervise {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view exit_file_suffix = ".exit.json";

// A raw listing never yields these on Linux through std::filesystem, but a name that resolves
// outside the directory must never reach a removal.
bool is_dot_name(const std::string& name) {
  return name == "." || name == "..";
}

class StartupSweeps final : public owner::OrphanSweeps {
 public:
  std::size_t sweep_orphan_snapshots(const fs::path& data_root,
                                     const std::set<std::string>& kept_ids) override {
    return supervise::sweep_orphan_snapshots(data_root, kept_ids);
  }
  std::size_t sweep_orphan_monitor_files(const fs::path& data_root,
                                         const std::set<std::string>& kept_ids) override {
    return supervise::sweep_orphan_monitor_files(data_root, kept_ids);
  }
};

}  // namespace

std::size_t sweep_orphan_snapshots(const fs::path& data_root,
                                   const std::set<std::string>& kept_ids) {
  std::error_code error;
  fs::directory_iterator it(data_root / launch::snapshots_dir_name, error);
  // A missing or unreadable directory sweeps nothing; an error partway through the listing ends
  // the sweep with the count so far.
  if (error) return 0;
  std::size_t handed = 0;
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = text::utf8_lossy(it->path().filename().native());
    if (is_dot_name(name) || kept_ids.contains(name)) continue;
    launch::remove_snapshot(data_root, name);
    // Counts the entries handed to remove_snapshot, not confirmed removals.
    ++handed;
  }
  return handed;
}

std::size_t sweep_orphan_monitor_files(const fs::path& data_root,
                                       const std::set<std::string>& kept_ids) {
  std::error_code error;
  fs::directory_iterator it(data_root / monitor::monitors_dir_name, error);
  if (error) return 0;
  struct Found {
    fs::path path;
    std::optional<std::string> id;
  };
  std::vector<Found> found;
  std::set<std::string> exited;
  // Two passes: the listing first records which ids have an exit file, so the decision for each
  // file does not depend on listing order.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code status_error;
    // A link to a regular file counts as one; the link itself is what a removal takes.
    if (!it->is_regular_file(status_error)) continue;
    const fs::path& path = it->path();
    auto id = monitor::monitor_file_instance_id(path);
    const std::string name = path.filename().native();
    if (id && name.size() >= exit_file_suffix.size() && name.ends_with(exit_file_suffix)) {
      exited.insert(*id);
    }
    found.push_back({path, std::move(id)});
  }
  std::size_t removed = 0;
  for (const Found& file : found) {
    // A file with no instance id is always removed; a file with an id is removed only when the id
    // is not kept and its monitor left an exit file. Example: with nothing kept, one instance's
    // tail and exit file are both removed, while another instance's tail with no exit file stays.
    const bool remove = !file.id || (!kept_ids.contains(*file.id) && exited.contains(*file.id));
    if (!remove) continue;
    std::error_code remove_error;
    // Only successful removals are counted.
    if (fs::remove(file.path, remove_error)) ++removed;
  }
  return removed;
}

std::shared_ptr<owner::OrphanSweeps> startup_sweeps() {
  return std::make_shared<StartupSweeps>();
}

}  // namespace launcher::supervise
