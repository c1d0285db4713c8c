/*
 * Opens and descends held directories. walk_path starts from a descriptor on "/" and opens one
 * path component at a time through open_subdir_access, so every level is opened relative to the
 * one above it. When asked, it creates levels that are missing. components splits a relative path
 * into checked names. parent_handle uses those names to reach the directory that holds the last
 * name. require_label_binding walks a handle's label again and compares directory identities, to
 * confirm the label still names the held directory.
 */
#include "files/cap_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/cap_dir/fd_ops.hpp"
#include "files/cap_dir/make_dir.hpp"
#include "files/cap_dir/resolve.hpp"
#include "files/lexical_path.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::files {
namespace {

using cap_dir::invalid_input;
using cap_dir::join_label;

IoResult<std::string> current_dir() {
  std::string buffer(256, '\0');
  // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles (256, 512, 1024,
  // and so on) until the path fits. Any other error is returned.
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return std::unexpected(IoError::last_os_error());
    buffer.resize(buffer.size() * 2);
  }
  // Trims the buffer back to the NUL-terminated path length.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

IoResult<CapDir> open_root() {
  const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return CapDir("/", UniqueFd(fd));
}

// The walk's step with `create`: the missing level is made, opened and flushed with its parent.
IoResult<CapDir> create_level(const CapDir& parent, const std::string& name) {
  // Creating the level comes first, and opening it is a separate step; if the open then fails, the
  // new directory stays.
  if (auto made = cap_dir::mkdir_beneath(parent.fd(), name, cap_dir::new_dir_mode); !made) {
    return std::unexpected(made.error());
  }
  auto child = open_subdir_access(parent, name);
  if (!child) return child;
  // The child is flushed before its parent, and either failure returns the error while the created
  // directory remains.
  if (auto flushed = cap_dir::flush_dir(child->fd()); !flushed) {
    return std::unexpected(flushed.error());
  }
  if (auto flushed = cap_dir::flush_dir(parent.fd()); !flushed) {
    return std::unexpected(flushed.error());
  }
  return child;
}

}  // namespace

std::string_view entry_kind_name(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "File";
    case EntryKind::Dir:
      return "Dir";
    case EntryKind::Link:
      return "Link";
    case EntryKind::Hardlink:
      return "Hardlink";
    case EntryKind::Special:
      return "Special";
  }
  return "Special";
}

EntryKind classify_entry(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return EntryKind::Dir;
  if (S_ISLNK(status.st_mode)) return EntryKind::Link;
  // A regular file with st_nlink 2 or more is classed as Hardlink, not File.
  if (S_ISREG(status.st_mode)) return status.st_nlink == 1 ? EntryKind::File : EntryKind::Hardlink;
  return EntryKind::Special;
}

IoResult<std::vector<std::string>> components(std::string_view rel) {
  if (rel.empty()) return std::unexpected(invalid_input("empty artifact path"));
  if (rel.starts_with('/')) {
    return std::unexpected(
        invalid_input("absolute artifact path rejected: " + text::utf8_lossy(rel)));
  }
  std::vector<std::string> names;
  std::size_t pos = 0;
  // Using <= lets the piece after a trailing slash be visited as an empty part and skipped. For
  // example, "a//./b/" yields parts "a", "", ".", "b", "" and the names [a, b].
  while (pos <= rel.size()) {
    const std::size_t end = std::min(rel.find('/', pos), rel.size());
    const std::string_view part = rel.substr(pos, end - pos);
    // A "." that begins the path is a component of its own, and not a plain name.
    const bool leading_dot = part == "." && pos == 0;
    // "./a" fails because its "." starts the path, while "a/./b" only drops the inner ".".
    if (part == ".." || leading_dot) {
      return std::unexpected(
          invalid_input("artifact path escapes its root: " + text::utf8_lossy(rel)));
    }
    if (!part.empty() && part != ".") names.emplace_back(part);
    pos = end + 1;
  }
  return names;
}

IoResult<CapDir> walk_path(const std::filesystem::path& path, bool create) {
  const std::string& given = path.native();
  if (given.empty()) return std::unexpected(invalid_input("cannot make an empty path absolute"));
  std::string absolute = given;
  // A relative path is joined to the current directory before parsing, so the label is always
  // absolute.
  if (!given.starts_with('/')) {
    auto cwd = current_dir();
    if (!cwd) return std::unexpected(cwd.error());
    absolute = join_label(*cwd, given);
  }
  const LexicalPath lexical = LexicalPath::parse(absolute);
  // Every ".." is rejected before any descriptor is opened.
  for (const auto& part : lexical.parts) {
    if (part == "..") {
      return std::unexpected(
          invalid_input("directory path is not lexically contained: " + text::utf8_lossy(given)));
    }
  }

  auto level = open_root();
  if (!level) return level;
  for (const auto& name : lexical.parts) {
    auto next = open_subdir_access(*level, name);
    // Only a missing level is created; permission or other errors are returned without trying to
    // create anything.
    if (!next && create && next.error().kind() == IoErrorKind::NotFound) {
      next = create_level(*level, name);
    }
    if (!next) return next;
    level = std::move(next);
  }
  // Each level joined its name to the root's label "/": the label is the lexical path itself.
  return level;
}

IoResult<CapDir> open_subdir_access(const CapDir& dir, std::string_view name) {
  auto fd =
      cap_dir::open_beneath(dir.fd(), name, O_RDONLY | O_DIRECTORY, cap_dir::LastLink::Follow);
  if (!fd) return std::unexpected(fd.error());
  return CapDir(join_label(dir.label(), name), std::move(*fd));
}

IoResult<ParentHandle> parent_handle(const CapDir& dir, std::string_view rel) {
  auto names = components(rel);
  if (!names) return std::unexpected(names.error());
  auto level = try_clone_handle(dir);
  if (!level) return std::unexpected(level.error());
  // The loop stops before the last name, so a single-name path returns a clone of dir itself.
  // back() is valid because components never returns an empty list.
  for (std::size_t i = 0; i + 1 < names->size(); ++i) {
    const std::string& name = (*names)[i];
    // Keep stats the entry without following it, so a link to a directory fails here even though
    // open_subdir_access would follow it.
    auto status = cap_dir::stat_beneath(level->fd(), name, cap_dir::LastLink::Keep);
    if (!status || !S_ISDIR(status->st_mode)) {
      return std::unexpected(
          IoError(IoErrorKind::NotFound,
                  "no regular directory at " + text::utf8_lossy(join_label(level->label(), name))));
    }
    auto next = open_subdir_access(*level, name);
    if (!next) return std::unexpected(next.error());
    level = std::move(next);
  }
  return ParentHandle{std::move(*level), std::move(names->back())};
}

IoResult<CapDir> try_clone_handle(const CapDir& dir) {
  // A duplicate descriptor lets the clone be closed on its own without affecting the original
  // handle.
  auto fd = cap_dir::dup_fd(dir.fd());
  if (!fd) return std::unexpected(fd.error());
  return CapDir(dir.label(), std::move(*fd));
}

IoResult<void> require_label_binding(const CapDir& dir) {
  const IoError unbound =
      invalid_input("held directory no longer names " + text::utf8_lossy(dir.label()));
  // Any failure to walk the label reports the unbound error. A failure to read the held
  // directory's identity is returned as its own error.
  auto fresh = walk_path(dir.label(), false);
  if (!fresh) return std::unexpected(unbound);
  auto held = cap_dir::identity_of_dir(dir.fd());
  if (!held) return std::unexpected(held.error());
  auto now = cap_dir::identity_of_dir(fresh->fd());
  if (!now || *now != *held) return std::unexpected(unbound);
  return {};
}

IoResult<DirIdentity> dir_identity(const CapDir& dir) {
  return cap_dir::identity_of_dir(dir.fd());
}

}  // namespace launcher::files
