#include "selfupdate/window_entry.hpp"

#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/first_install_seed.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/path_probe.hpp"
#include "selfupdate/pointer.hpp"

namespace launcher::selfupdate {

namespace fs = std::filesystem;

namespace {

// Whole components: `path` is `dir` or lies below it.
bool lies_inside(const fs::path& path, const fs::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// `dir` lists at least one entry holding a receipt; unreadable entries are passed over.
bool lists_a_generation(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (is_regular_file_at(it->path() / receipt_file_name)) return true;
  }
  return false;
}

// From "handoff_pending" on the pointer names the new generation before its daemon has taken the
// root over; until that daemon has finalised it answers nothing but its readiness proof and may
// still be rolled back, so a window moved to it then would show a page that every call refuses.
// Only reads: a corrupt journal is left for the next owner to preserve and recover.
bool no_hand_over_in_flight(const SelfUpdateLayout& layout) {
  auto bytes = read_self_update_document(layout.data_root / journal_file_name);
  if (!bytes) return bytes.error().kind() == files::IoErrorKind::NotFound;
  auto journal = codec::from_text<SelfUpdateJournal>(*bytes);
  if (!journal) return false;
  auto state = journal->state_enum();
  if (!state) return false;
  switch (*state) {
    case JournalState::handoff_pending:
    case JournalState::stabilizing:
    case JournalState::rollback_pending:
      return false;
    case JournalState::activation_complete:
      return !journal->bound_triple();
    default:
      return true;
  }
}

}  // namespace

bool is_installed_launcher(const fs::path& install_root, const fs::path& candidate) {
  if (auto generations = canonical_or_none(install_root / generations_dir_name)) {
    if (lies_inside(candidate, *generations)) return true;
  }
  // A bundle's seed counts whichever processor the bundle was made for.
  if (locate_macos_seed_for(candidate, catalog::ArchName::aarch64) ||
      locate_macos_seed_for(candidate, catalog::ArchName::x86_64)) {
    return true;
  }
  if (locate_linux_seed(candidate, RefusedSeedReport::quiet)) return true;
  if (!candidate.has_parent_path()) return false;
  const fs::path parent = candidate.parent_path();
  if (lists_a_generation(parent / "generations")) return true;
  if (!parent.has_parent_path() || parent.parent_path() == parent) return false;
  const fs::path grandparent = parent.parent_path();
  if (parent.filename() == "bootstrap" && lists_a_generation(grandparent / "generations")) {
    return true;
  }
  if (parent.filename() == "generation" && is_regular_file_at(parent / receipt_file_name)) {
    if (auto entry = generation_entry_point(parent, catalog::OsName::linux)) {
      if (auto canonical = canonical_or_none(*entry); canonical && *canonical == candidate) {
        return true;
      }
    }
  }
  if (grandparent.filename() == "generations") {
    return is_regular_file_at(parent / receipt_file_name);
  }
  return false;
}

std::optional<fs::path> selected_window_entry(const SelfUpdateLayout& layout, catalog::OsName os,
                                              const fs::path& started) {
  auto pointer = read_pointer(layout);
  if (!pointer || !*pointer) return std::nullopt;
  if (!no_hand_over_in_flight(layout)) return std::nullopt;
  const fs::path active((*pointer)->active.generation_path);
  auto entry = generation_entry_point(active, os);
  if (!entry || !is_regular_file_at(*entry)) return std::nullopt;
  auto started_canonical = canonical_or_none(started);
  auto entry_canonical = canonical_or_none(*entry);
  if (!started_canonical || !entry_canonical || *started_canonical == *entry_canonical) {
    return std::nullopt;
  }
  auto active_canonical = canonical_or_none(active);
  if (!active_canonical || lies_inside(*started_canonical, *active_canonical)) return std::nullopt;
  if (same_file(*started_canonical, *entry)) return std::nullopt;
  if (!is_installed_launcher(layout.install_root, *started_canonical)) return std::nullopt;
  return *entry;
}

fs::path started_launcher_path(const fs::path& executable) {
  return executable;
}

}  // namespace launcher::selfupdate
