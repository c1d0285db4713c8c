// Feeds arbitrary bytes, as an earlier launcher's settings would arrive, through the allow-list
// mapping, the migration argument filter and the merge: no crash; the mapped top-level values
// always pass the settings rules, and the filter keeps only the two allowed switches.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/settings_validation.hpp"
#include "codec/codec.hpp"
#include "settings/import.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace api = launcher::api;
  namespace settings = launcher::settings;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = launcher::codec::from_text<nlohmann::ordered_json>(text);
  if (!value || !value->is_object()) return 0;

  for (std::string_view game : {"ostrel", "bava"}) {
    api::LauncherSettings mapped = settings::map_allowlisted_settings_object(*value, game);
    check(api::validate_poll_minutes(mapped.poll_minutes).has_value());
    check(api::validate_bandwidth_limit_kbps(mapped.download_bandwidth_limit_kbps).has_value());
    check(mapped.per_game.size() == 1);
    api::PerGameSettings entry = mapped.per_game.begin()->second;
    if (entry.scale) check(*entry.scale >= 0.5 && *entry.scale <= 3.0);

    const auto counts = settings::filter_migration_args(entry);
    check(!entry.jvm_args);
    if (entry.client_args) {
      check(entry.client_args->size() == counts.client_kept);
      for (const auto& arg : *entry.client_args) {
        check(arg == "--safe-mode" || arg == "-safe-mode" || arg == "--disable-telemetry" ||
              arg == "-disable-telemetry");
      }
    } else {
      check(counts.client_kept == 0);
    }

    auto merged = settings::merge_imported_entry(nullptr, game, "live", entry);
    check(merged.has_value());
    auto again = settings::merge_imported_entry(&merged->entry, game, "live", entry);
    check(again.has_value() && !again->changed);
  }
  return 0;
}
