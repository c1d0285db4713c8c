// Feeds arbitrary bytes to the verified manifest cache's readers on real files: the input is cut
// at its first NUL byte into a receipt and manifest bytes, planted as one production entry named
// by the manifest's digest. No crash; an entry that loads is bound (its bytes hash to its name and
// to its receipt's digest), and the listing agrees with the load.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "catalog/syntax.hpp"
#include "install/manifest_cache.hpp"
#include "install/store.hpp"

namespace {

namespace install = launcher::install;

void check(bool condition) {
  if (!condition) std::abort();
}

// A directory of this process's own, made for one input and removed after it.
class CacheScratch {
 public:
  CacheScratch()
      : path_(std::filesystem::temp_directory_path() /
              ("manifest-cache-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "ostrel/live/manifests");
  }
  ~CacheScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void plant(std::string_view name, std::string_view bytes) const {
    std::ofstream out(path_ / "ostrel/live/manifests" / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const auto receipt = input.substr(0, cut);
  const auto manifest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  const CacheScratch scratch;
  const auto digest = launcher::catalog::sha256_hex(manifest);
  scratch.plant(digest + ".json", manifest);
  scratch.plant(digest + ".receipt.json", receipt);
  const install::InstallStore store(scratch.path());
  auto loaded = store.load_cached_manifest_in("ostrel", "live", digest, false);
  if (loaded && *loaded) {
    check((*loaded)->manifest_bytes == manifest);
    check((*loaded)->receipt.manifest_digest == digest);
    check(!(*loaded)->sidecar);
  }
  auto listed = store.cached_manifests("ostrel", "live");
  check(listed.has_value() == loaded.has_value());
  if (listed) check(listed->size() == (*loaded ? 1u : 0u));
  return 0;
}
