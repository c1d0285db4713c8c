/*
 * Reports an entry's kind beneath a directory descriptor and creates it as a directory when
 * missing, using the confined stat and mkdir of the resolve layer.
 */
#include "files/cap_dir/make_dir.hpp"

#include "files/cap_dir/resolve.hpp"

namespace launcher::files::cap_dir {

IoResult<EntryKind> kind_or_new_dir(int parent, std::string_view name) {
  auto status = stat_beneath(parent, name, LastLink::Keep);
  if (status) return classify_entry(*status);
  if (status.error().kind() != IoErrorKind::NotFound) return std::unexpected(status.error());
  auto made = mkdir_beneath(parent, name, new_dir_mode);
  if (made) return EntryKind::Dir;
  // Another creator won the race, so the entry is looked at again instead of failing.
  if (made.error().kind() != IoErrorKind::AlreadyExists) return std::unexpected(made.error());
  status = stat_beneath(parent, name, LastLink::Keep);
  if (!status) return std::unexpected(status.error());
  return classify_entry(*status);
}

}  // namespace launcher::files::cap_dir
