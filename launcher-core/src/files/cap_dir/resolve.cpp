/*
 * Resolves relative paths beneath a start descriptor one component at a time, and performs the
 * single-call operations on the result. Resolution holds the current directory descriptor, a stack
 * of identities of the directories entered, and a stack of pending components with the next one
 * last. A link pushes its target's components in front, and ".." pops an identity and checks the
 * parent it reaches. resolve_beneath skips the walk for a single plain name. Each exported
 * operation resolves the leaf first, then applies one *at call to its directory and name.
 */
#include "files/cap_dir/resolve.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "files/cap_dir/fd_ops.hpp"
#include "files/dir_identity.hpp"

namespace launcher::files::cap_dir {
namespace {

// readlinkat does not report truncation, so a result that fills the whole buffer may be cut. The
// buffer is doubled and read again until the target fits with room to spare; a 300-byte target
// fills 256, then fits in 512.
IoResult<std::string> read_link(int dir, const std::string& name) {
  std::string target(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(IoError::last_os_error());
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Only such a name can be handed to the system directly: "." and ".." need handling here, and with
// a "/" the system would walk the path itself.
bool is_plain_name(std::string_view path) {
  return !path.empty() && path != "." && path != ".." && path.find('/') == std::string_view::npos;
}

// One resolution: the current directory, the identities of the directories entered below the
// start (outermost first) and the components still to take, the next one last.
class Resolution {
 public:
  explicit Resolution(int start) : start_(start) {}

  IoResult<Beneath> run(std::string_view path, LastLink last) {
    // The resolution works on its own copy, so replacing or closing current_ never touches the
    // caller's start descriptor.
    auto copy = dup_fd(start_);
    if (!copy) return std::unexpected(copy.error());
    current_ = std::move(*copy);
    push_front(path);
    while (!pending_.empty()) {
      std::string name = std::move(pending_.back());
      pending_.pop_back();
      // ".." is handled before the last-component check, so it never becomes the leaf name even at
      // the end of the path.
      if (name == "..") {
        if (auto up = climb(); !up) return std::unexpected(up.error());
        continue;
      }
      // The last component is named, not entered. Only a link under Follow is expanded, and its
      // target's components take its place.
      if (pending_.empty()) {
        if (last == LastLink::Follow && is_link(name)) {
          if (auto expanded = expand(name); !expanded) return std::unexpected(expanded.error());
          continue;
        }
        return finish(std::move(name));
      }
      if (auto entered = enter(name); !entered) return std::unexpected(entered.error());
    }
    // Every component was used up by climbs or expansions ("a/.." ends back at the start), so the
    // leaf is "." of the current directory.
    return finish(".");
  }

 private:
  Beneath finish(std::string name) {
    Beneath out;
    // The raw descriptor is read before current_ is moved out, since afterwards current_ no longer
    // holds it.
    out.dir = current_.get();
    out.owned = std::move(current_);
    out.name = std::move(name);
    return out;
  }

  // Puts the components of `text` in front of those still pending; "." and empty ones mean nothing.
  void push_front(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // The <= runs one past the last slash, so the final part is taken too. "a//b/" gives "a", "",
    // "b", "", and the empty ones are dropped.
    while (pos <= text.size()) {
      const std::size_t end = std::min(text.find('/', pos), text.size());
      const std::string_view part = text.substr(pos, end - pos);
      if (!part.empty() && part != ".") parts.emplace_back(part);
      pos = end + 1;
    }
    // Pushed in reverse, so the first part ends up last in pending_, where it is taken next.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending_.push_back(std::move(*it));
  }

  // A failing stat counts as not a link, so the caller reports its own error instead.
  bool is_link(const std::string& name) const {
    struct stat status {};
    return ::fstatat(current_.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISLNK(status.st_mode);
  }

  IoResult<void> enter(const std::string& name) {
    const int fd = ::openat(current_.get(), name.c_str(), directory_open_flags);
    if (fd < 0) {
      const int code = errno;
      // O_NOFOLLOW on a link fails with ELOOP (EMLINK on some systems); O_DIRECTORY may win.
      if ((code == ELOOP || code == EMLINK || code == ENOTDIR) && is_link(name)) {
        // The link's components replace it in pending_, and the loop takes them from this same
        // directory.
        return expand(name);
      }
      return std::unexpected(IoError::from_errno(code));
    }
    UniqueFd entered(fd);
    auto status = stat_fd(fd);
    if (!status) return std::unexpected(status.error());
    // This identity is what a later climb out of a child compares against when it comes back here.
    above_.push_back(DirIdentity::of(*status));
    current_ = std::move(entered);
    return {};
  }

  IoResult<void> climb() {
    // No directory below the start was entered, so this ".." would leave the start.
    if (above_.empty()) return std::unexpected(escaped_error());
    above_.pop_back();
    // Back at the start level: the start is duplicated afresh instead of reached through "..", so
    // no identity check is needed.
    if (above_.empty()) {
      auto copy = dup_fd(start_);
      if (!copy) return std::unexpected(copy.error());
      current_ = std::move(*copy);
      return {};
    }
    const int fd = ::openat(current_.get(), "..", directory_open_flags);
    if (fd < 0) return std::unexpected(IoError::last_os_error());
    UniqueFd up(fd);
    auto status = stat_fd(fd);
    if (!status) return std::unexpected(status.error());
    // The directory was moved while we stood in it: its ".." is no longer the way we came.
    if (DirIdentity::of(*status) != above_.back()) return std::unexpected(escaped_error());
    current_ = std::move(up);
    return {};
  }

  IoResult<void> expand(const std::string& name) {
    // The count is for the whole resolution, not per link, so a chain or cycle of links stops at
    // the limit.
    if (++expansions_ > max_link_expansions) return std::unexpected(IoError::from_errno(ELOOP));
    auto target = read_link(current_.get(), name);
    if (!target) return std::unexpected(target.error());
    // An empty link target names nothing and is reported as not found.
    if (target->empty()) return std::unexpected(IoError::from_errno(ENOENT));
    if (target->starts_with('/')) return std::unexpected(escaped_error());
    push_front(*target);
    return {};
  }

  int start_;
  UniqueFd current_;
  std::vector<DirIdentity> above_;
  std::vector<std::string> pending_;
  int expansions_ = 0;
};

// Shared by the single-call operations. The resolved Beneath lives across op, so its owned
// descriptor is still open when op uses dir; a nonzero return becomes the errno error.
template <class Op>
IoResult<void> at_leaf(int start, std::string_view path, LastLink last, Op op) {
  auto leaf = resolve_beneath(start, path, last);
  if (!leaf) return std::unexpected(leaf.error());
  if (op(leaf->dir, leaf->name.c_str()) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

}  // namespace

IoResult<Beneath> resolve_beneath(int start, std::string_view path, LastLink last) {
  // A NUL byte would cut the name short at the system boundary, so it is refused before any
  // lookup.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(nul_name_error());
  if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
  if (path.starts_with('/')) return std::unexpected(escaped_error());
  // Follow cannot take this shortcut, since the single name might be a link to expand.
  if (last == LastLink::Keep && is_plain_name(path)) {
    // A single plain name needs no walk: the system looks it up in `start` and nowhere else.
    Beneath out;
    out.dir = start;
    out.name = std::string(path);
    return out;
  }
  return Resolution(start).run(path, last);
}

IoResult<UniqueFd> open_beneath(int start, std::string_view path, int flags, LastLink last,
                                mode_t mode) {
  auto leaf = resolve_beneath(start, path, last);
  if (!leaf) return std::unexpected(leaf.error());
  // O_NOFOLLOW makes a link at the leaf fail instead of opening its target. Under Follow, a
  // last-component link was already expanded by the resolution.
  const int fd = ::openat(leaf->dir, leaf->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(IoError::last_os_error());
  return UniqueFd(fd);
}

IoResult<struct stat> stat_beneath(int start, std::string_view path, LastLink last) {
  auto leaf = resolve_beneath(start, path, last);
  if (!leaf) return std::unexpected(leaf.error());
  struct stat status {};
  // Never follows: under Follow the leaf was already expanded, and under Keep a link is reported
  // as itself.
  if (::fstatat(leaf->dir, leaf->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return status;
}

IoResult<void> mkdir_beneath(int start, std::string_view path, mode_t mode) {
  return at_leaf(start, path, LastLink::Keep,
                 [mode](int dir, const char* name) { return ::mkdirat(dir, name, mode); });
}

IoResult<void> unlink_beneath(int start, std::string_view path) {
  return at_leaf(start, path, LastLink::Keep,
                 [](int dir, const char* name) { return ::unlinkat(dir, name, 0); });
}

IoResult<void> rmdir_beneath(int start, std::string_view path) {
  return at_leaf(start, path, LastLink::Keep,
                 [](int dir, const char* name) { return ::unlinkat(dir, name, AT_REMOVEDIR); });
}

IoResult<void> rename_beneath(int from_start, std::string_view from, int to_start,
                              std::string_view to) {
  // Both ends are resolved before the rename, and each Beneath keeps its own descriptor open
  // through the renameat call.
  auto source = resolve_beneath(from_start, from, LastLink::Keep);
  if (!source) return std::unexpected(source.error());
  auto target = resolve_beneath(to_start, to, LastLink::Keep);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->dir, source->name.c_str(), target->dir, target->name.c_str()) != 0) {
    return std::unexpected(IoError::last_os_error());
  }
  return {};
}

}  // namespace launcher::files::cap_dir
