/*
 * Produces a jlink java.base runtime once per build tree, packed as a gzipped tar beside a stamp
 * of its descriptor values, and gives every caller in the process the same JlinkRuntime read back
 * from that stamp. jlink_runtime serialises first use within the process with call_once and across
 * processes with an exclusive flock. The first lock holder to find no stamp runs make_fixture,
 * which writes the stamp last through a rename, and the values are then parsed with read_stamp.
 * Any failure prints a reason and aborts the whole process rather than failing one test.
 */
#include "support/jlink_runtime.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "catalog/syntax.hpp"
#include "support/build_paths.hpp"
#include "support/file_bytes.hpp"
#include "support/tar_writer.hpp"

namespace launcher::testing {
namespace {

namespace fs = std::filesystem;

// Aborting ends the process and with it its flock, so a process waiting on the lock then finds no
// stamp and builds the fixture itself.
[[noreturn]] void jlink_fixture_failed(const std::string& why) {
  std::fprintf(stderr, "jlink runtime fixture: %s\n", why.c_str());
  std::abort();
}

std::string jlink_slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) jlink_fixture_failed("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// popen runs the command through the shell; callers append 2>&1 so that a failing command's errors
// appear in the abort message.
std::string jlink_command_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) jlink_fixture_failed("cannot run " + command);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) jlink_fixture_failed(command + " failed: " + out);
  return out;
}

// Wraps the path in single quotes and turns each embedded quote into '\'' so the shell sees one
// word: a'b becomes 'a'\''b'.
std::string shell_quoted(const fs::path& path) {
  std::string out = "'";
  for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The stamp lists the descriptor values: the version, the archive's digest and size, then one
// "name sha256 size" line per file. It is written last, so its presence means the fixture is whole.
JlinkRuntime read_stamp(const fs::path& base) {
  JlinkRuntime runtime;
  runtime.tree = base / "tree";
  runtime.tar_gz = base / "runtime.tar.gz";
  std::istringstream in(jlink_slurp(base / "stamp"));
  in >> runtime.version >> runtime.sha256 >> runtime.size;
  catalog::RuntimeFile file;
  while (in >> file.name >> file.sha256 >> file.size) runtime.files.push_back(file);
  return runtime;
}

void make_fixture(const fs::path& base) {
  std::error_code ignored;
  // Whatever an interrupted earlier run left is removed first, so jlink starts from an empty base.
  fs::remove_all(base, ignored);
  fs::create_directories(base);
  auto tree = base / "tree";
  jlink_command_output("/usr/bin/jlink --add-modules java.base --output " + shell_quoted(tree) +
                       " 2>&1");
  // The JDK's own banner names the version the descriptor carries.
  auto banner = jlink_command_output(shell_quoted(tree / "bin/java") + " -version 2>&1");
  auto at = banner.find("version \"");
  if (at == std::string::npos) jlink_fixture_failed("no version in: " + banner);
  // The 9 skips the text `version "`, so a banner holding `version "17.0.15"` yields 17.0.15.
  auto version = banner.substr(at + 9, banner.find('"', at + 9) - at - 9);

  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    // Links abort the fixture and directories are skipped, so the archive holds regular file
    // members only.
    if (entry.is_symlink())
      jlink_fixture_failed("link in the jlink output: " + entry.path().string());
    if (entry.is_regular_file()) paths.push_back(entry.path());
  }
  std::vector<catalog::RuntimeFile> files;
  TarWriter tar;
  for (const auto& path : paths) {
    auto rel = path.lexically_relative(tree).generic_string();
    auto bytes = jlink_slurp(path);
    // Only the permission bits are kept, so executables such as bin/java stay runnable once
    // unpacked.
    auto mode = static_cast<std::uint32_t>(fs::status(path).permissions()) & 0777;
    // Archive members sit below "jdk/" while the descriptor names stay relative to the runtime.
    tar.file("jdk/" + rel, bytes, mode);
    files.push_back({rel, catalog::sha256_hex(bytes), bytes.size()});
  }
  tar.end();
  auto packed = tar.gzipped();
  write_bytes(base / "runtime.tar.gz", packed);
  // Only the descriptor list is sorted; the archive keeps the directory iterator's order.
  std::sort(files.begin(), files.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });

  std::ostringstream stamp;
  stamp << version << ' ' << catalog::sha256_hex(packed) << ' ' << packed.size() << '\n';
  for (const auto& file : files)
    stamp << file.name << ' ' << file.sha256 << ' ' << file.size << '\n';
  // Written to a temporary name and renamed, so a stamp at its final name is always complete.
  write_bytes(base / "stamp.tmp", stamp.str());
  fs::rename(base / "stamp.tmp", base / "stamp");
}

}  // namespace

const JlinkRuntime& jlink_runtime() {
  static std::once_flag once;
  static JlinkRuntime runtime;
  std::call_once(once, [] {
    // Fixtures live under the build tree's helper directory, shared by every test binary that uses
    // it.
    fs::path fixtures = fs::path(::launcher::testing::build_paths::helper_dir) / "fixtures";
    fs::create_directories(fixtures);
    auto base = fixtures / "jlink-java-base";
    // Test processes run side by side: one makes the fixture, the others wait for it.
    int lock =
        ::open((fixtures / "jlink-java-base.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) jlink_fixture_failed("cannot lock the fixture");
    // Checked while the lock is held: a process that waited finds the stamp its peer wrote and
    // skips building.
    if (!fs::exists(base / "stamp")) make_fixture(base);
    // Runs at most once per process; later calls return the values cached in `runtime`.
    runtime = read_stamp(base);
    ::close(lock);
  });
  return runtime;
}

}  // namespace launcher::testing
