// Feeds arbitrary bytes to the trust store document's reader (through `load_document` on a real
// file, so its bounds and anchor check run too) and to the install receipt's reader. No crash; a
// store that loads is written and loads back to the same bytes; a receipt that reads round-trips.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "trust/store.hpp"

namespace {

namespace trust = launcher::trust;
namespace codec = launcher::codec;

void check(bool condition) {
  if (!condition) std::abort();
}

// A directory of this process's own, made for one input and removed after it, so that nothing is
// left behind however the run ends between inputs.
class Scratch {
 public:
  Scratch()
      : path_(std::filesystem::temp_directory_path() /
              ("trust-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Scratch scratch;
  const auto path = scratch.path() / "trust-store.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  if (auto store = trust::TrustStoreCore::load_document(path)) {
    auto bytes = store->persisted_bytes();
    check(bytes.has_value());
    check(store->save_to(path).has_value());
    auto again = trust::TrustStoreCore::load_document(path);
    check(again && *again->persisted_bytes() == *bytes);
  }
  if (auto receipt = codec::from_text<trust::InstallReceipt>(input)) {
    auto again = codec::from_text<trust::InstallReceipt>(codec::to_text(*receipt));
    check(again && *again == *receipt);
  }
  return 0;
}
