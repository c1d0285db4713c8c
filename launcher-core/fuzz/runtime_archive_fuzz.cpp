// Any bytes as a downloaded runtime archive (gzip-tar or ZIP, in memory for the ZIP walk),
// unpacked into a fresh work directory: extraction ends with success or an error, and whatever it
// leaves holds only directories and regular files inside the work directory.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "files/cap_dir.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "runtime/extract.hpp"

namespace {

[[noreturn]] void violated(const char* what, const std::string& detail) {
  std::fprintf(stderr, "violation: %s: %s\n", what, detail.c_str());
  std::abort();
}

const launcher::files::CapDir& fuzz_root() {
  static const launcher::files::CapDir root = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto held = launcher::files::walk_path(pattern, false);
    if (!held) std::abort();
    return std::move(*held);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1024 * 1024) return 0;
  auto work = launcher::files::ensure_empty_subdir(fuzz_root(), "work");
  if (!work) std::abort();
  {
    std::ofstream out(std::filesystem::path(work->label()) / "archive.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::atomic<bool> cancel{false};
  launcher::runtime::SyncHook no_flush = []() -> launcher::files::IoResult<void> { return {}; };
  (void)launcher::runtime::extract_archive(*work, "fuzz", cancel, no_flush);
  auto scan = launcher::files::scan_regular(*work);
  if (!scan) violated("unreadable work tree", scan.error().text());
  if (!scan->other.empty()) violated("non-regular entry written", scan->other.front());
  return 0;
}
