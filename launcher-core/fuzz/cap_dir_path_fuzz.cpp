// Relative paths of any bytes (NUL, "..", "//", links, invalid UTF-8) given to the held-directory
// layer beneath a fixed temporary tree: names are split soundly, nothing crashes, and nothing
// opened or reached lies outside the held directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unordered_set>

#include "files/cap_dir.hpp"
#include "files/cap_dir/resolve.hpp"
#include "files/cap_dir_files.hpp"

namespace {

using launcher::files::CapDir;
using launcher::files::DirIdentity;
using launcher::files::IoErrorKind;

// Inputs over 4096 bytes return at once without being tried.
constexpr std::size_t longest_input = 4096;

// Only the path's length is printed, never its bytes; abort makes the fuzzer keep the input as a
// crash.
[[noreturn]] void violated(const char* what, std::string_view path) {
  std::fprintf(stderr, "violation: %s for path of %zu bytes\n", what, path.size());
  std::abort();
}

// The tree holds plain files and directories, a hard-linked pair, links staying inside (rel, relf,
// d/up, self), links leaving (esc, escf, abs), a dangling link, a two-link loop, and an outside
// file that must never be reached.
struct Fixture {
  std::filesystem::path base;
  std::unordered_set<DirIdentity> inside;  // the held directory and everything below it
  std::optional<CapDir> root;

  Fixture() {
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the new directory's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "capdir-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    const auto r = base / "root";
    std::filesystem::create_directories(r / "d/inner");
    std::filesystem::create_directories(base / "outside");
    std::ofstream(base / "outside/secret") << "secret";
    std::ofstream(r / "d/f") << "file";
    std::ofstream(r / "f") << "file";
    std::ofstream(r / "h1") << "shared";
    std::filesystem::create_hard_link(r / "h1", r / "h2");
    std::filesystem::create_symlink("d", r / "rel");
    std::filesystem::create_symlink("d/f", r / "relf");
    std::filesystem::create_symlink("..", r / "d/up");
    std::filesystem::create_symlink("../outside", r / "esc");
    std::filesystem::create_symlink("d/../../outside/secret", r / "escf");
    std::filesystem::create_symlink(base / "outside", r / "abs");
    std::filesystem::create_symlink("missing", r / "dang");
    std::filesystem::create_symlink("loop2", r / "loop1");
    std::filesystem::create_symlink("loop1", r / "loop2");
    std::filesystem::create_symlink(".", r / "self");

    inside.insert(identity(r));
    // The iterator does not follow directory links by default and links are skipped, so targets
    // outside root never enter the set.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(r)) {
      if (!entry.is_symlink()) inside.insert(identity(entry.path()));
    }
    // The held directory is opened once; failure aborts before any input is tried.
    auto held = launcher::files::walk_path(r, false);
    if (!held) std::abort();
    root = std::move(*held);
  }

  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }

  static DirIdentity identity(const std::filesystem::path& path) {
    struct stat status {};
    // lstat failure aborts, since a missing fixture entry would make every later check
    // meaningless.
    if (::lstat(path.c_str(), &status) != 0) std::abort();
    return DirIdentity::of(status);
  }
};

Fixture& fixture() {
  // Built on the first input and shared by all later ones; its destructor removes the tree at
  // exit.
  static Fixture f;
  return f;
}

void require_inside(int fd, const char* what, std::string_view path) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) violated("fstat failed", path);
  // Any descriptor whose object is not in the set counts as an escape; h2 passes because it shares
  // h1's identity.
  if (!fixture().inside.contains(DirIdentity::of(status))) violated(what, path);
}

void check_components(std::string_view path) {
  auto names = launcher::files::components(path);
  if (!names) {
    // components may refuse a path only with InvalidInput; a success must give at least one name,
    // and every name must be non-empty, not "." or "..", and slash-free.
    if (names.error().kind() != IoErrorKind::InvalidInput) violated("components error kind", path);
    return;
  }
  if (names->empty()) violated("components gave no names", path);
  for (const auto& name : *names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      violated("components gave a name that is not plain", path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > longest_input) return 0;
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const CapDir& root = *fixture().root;

  check_components(path);

  // Both handlings of a final link are tried; a resolved leaf's directory must be inside, and its
  // name can be neither ".." nor a path.
  for (auto last :
       {launcher::files::cap_dir::LastLink::Keep, launcher::files::cap_dir::LastLink::Follow}) {
    auto leaf = launcher::files::cap_dir::resolve_beneath(root.fd(), path, last);
    if (leaf) {
      require_inside(leaf->dir, "resolution left the held directory", path);
      if (leaf->name == ".." || leaf->name.find('/') != std::string::npos) {
        violated("resolution gave a leaf that is not a name", path);
      }
    }
  }
  // Openers may fail on any input, but whatever they open must lie inside.
  if (auto dir = launcher::files::open_subdir_access(root, path)) {
    require_inside(dir->fd(), "open_subdir_access left the held directory", path);
  }
  if (auto parent = launcher::files::parent_handle(root, path)) {
    require_inside(parent->dir.fd(), "parent_handle left the held directory", path);
  }
  if (auto file = launcher::files::open_checked(root, path, false)) {
    require_inside(file->get(), "open_checked left the held directory", path);
  }
  (void)launcher::files::entry_kind(root, path);
  return 0;
}
