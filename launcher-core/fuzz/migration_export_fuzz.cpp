// Feeds arbitrary bytes to the reader of a legacy client's export and to the blob path check: no
// crash; an accepted export names a known game and channel, and every blob it keeps has a safe
// path, a lowercase digest and passes the path check again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "migration/export_reader.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace migration = launcher::migration;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool path_ok = migration::export_rel_path_ok(text);
  if (path_ok) {
    check(!text.empty() && text.size() <= 1024 && text.front() != '/');
    check(!text.starts_with("../") && text.find("/../") == std::string_view::npos &&
          !text.ends_with("/..") && text != "..");
  }
  auto parsed = migration::parse_export(text);
  if (!parsed) {
    check(parsed.error().status == "not_migrated" && !parsed.error().detail.empty());
    return 0;
  }
  check(parsed->schema == 1);
  check(parsed->game == "ostrel" || parsed->game == "bava");
  check(parsed->channel == "live" || parsed->channel == "beta");
  check(parsed->settings.is_object());
  for (const auto& entry : parsed->artifacts) {
    check(migration::export_rel_path_ok(entry.path));
    check(entry.sha256.size() == 64);
    for (const char c : entry.sha256) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return 0;
}
