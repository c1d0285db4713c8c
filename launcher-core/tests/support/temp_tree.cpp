/*
 * Creates a private temporary directory per TempTree and fills it through direct system calls, so
 * a test can build directories, files, links, FIFOs and sockets where it chooses. Each failed
 * creation is reported through check or a direct gtest failure naming the call and path. The test
 * then continues rather than stopping.
 */
#include "support/temp_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace launcher::testing {
namespace {

// Must run right after the system call, while errno still belongs to it.
void check(int rc, std::string_view what, const std::filesystem::path& at) {
  if (rc != 0) {
    ADD_FAILURE() << what << " " << at << ": " << std::strerror(errno);
  }
}

}  // namespace

TempTree::TempTree() {
  std::string pattern = (std::filesystem::temp_directory_path() / "capdir-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  // If mkdtemp fails, the path is left as the unreplaced pattern.
  path_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ignored);
}

void TempTree::dir(std::string_view rel) const {
  check(::mkdir((path_ / rel).c_str(), 0777), "mkdir", path_ / rel);
}

void TempTree::file(std::string_view rel, std::string_view contents) const {
  std::ofstream out(path_ / rel, std::ios::binary);
  out << contents;
  if (!out) ADD_FAILURE() << "write " << path_ / rel;
}

void TempTree::link(std::string_view rel, std::string_view target) const {
  // The target is stored as given, not joined to the tree, so a relative target resolves from the
  // link's own directory.
  check(::symlink(std::string(target).c_str(), (path_ / rel).c_str()), "symlink", path_ / rel);
}

void TempTree::hardlink(std::string_view rel, std::string_view existing) const {
  check(::link((path_ / existing).c_str(), (path_ / rel).c_str()), "link", path_ / rel);
}

void TempTree::fifo(std::string_view rel) const {
  check(::mkfifo((path_ / rel).c_str(), 0666), "mkfifo", path_ / rel);
}

void TempTree::socket(std::string_view rel) const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string at = (path_ / rel).string();
  // The path plus its NUL must fit in sun_path; this fatal assertion returns from the function
  // when it does not.
  ASSERT_LT(at.size(), sizeof(address.sun_path));
  std::memcpy(address.sun_path, at.c_str(), at.size() + 1);
  // bind creates the socket file; closing the descriptor afterwards leaves that file in place.
  check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), "bind", path_ / rel);
  ::close(fd);
}

std::string TempTree::read(std::string_view rel) const {
  std::ifstream in(path_ / rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool TempTree::exists(std::string_view rel) const {
  struct stat status {};
  // Uses lstat, so a dangling symlink still counts as existing.
  return ::lstat((path_ / rel).c_str(), &status) == 0;
}

files::DirIdentity TempTree::identity(std::string_view rel) const {
  // An empty rel uses path_ itself rather than path_ / "", which would add a trailing separator.
  return identity_of_path(rel.empty() ? path_ : path_ / rel);
}

files::DirIdentity identity_of_path(const std::filesystem::path& path) {
  struct stat status {};
  // stat follows links. On failure the test is failed and the identity is built from the zeroed
  // status.
  if (::stat(path.c_str(), &status) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
  }
  return files::DirIdentity::of(status);
}

}  // namespace launcher::testing
