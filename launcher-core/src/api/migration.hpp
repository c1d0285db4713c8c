// The records of "migrate_existing", which brings the installs and settings of the studio's
// earlier launchers into this one: the request (which earlier install, whether only to report)
// and the response (what was reused, fetched and imported), with the fold of per-source
// responses into one answer.
//
// Plain values; any thread. Stable: keys, their order and the reading rules cross the owner IPC
// and reach the page. The request is read from and written to JSON values; the response is
// written as a JSON value or compact text and read back from a reply's text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/fixtures.hpp"
#include "api/migration_files.hpp"
#include "api/migration_settings.hpp"
#include "codec/codec.hpp"

namespace launcher::api {

// Neither `source_home` nor `source`: discover earlier installs; one of them: that source; both
// are refused by the command.
struct MigrateExistingRequest {
  std::optional<std::string> source_home;  // an earlier client home directory
  std::optional<std::string> source;       // a portable source folder
  // "client-data" or "installed-launcher"; read only on the `source` route. Absent: decided from
  // the folder's contents.
  std::optional<std::string> source_kind;
  bool dry_run = false;  // report only; change nothing
  // Development only: install from this local signed manifest instead of the cached one.
  std::optional<DevManifestFixture> manifest_fixture;
  friend bool operator==(const MigrateExistingRequest&, const MigrateExistingRequest&) = default;
};

// A producer keeps `adoptable_files` equal to the number of `adopted` entries and `bytes_saved`
// equal to the sum of their `bytes`; `merge` preserves that.
struct MigrateExistingResponse {
  std::uint64_t adoptable_files = 0;
  std::uint64_t bytes_saved = 0;
  std::vector<std::string> migrated;  // one label per source migrated or found migrated
  bool already_migrated = false;
  bool reverified = false;
  std::string game;     // of the single source migrated; empty otherwise
  std::string channel;  // likewise
  std::optional<std::string> destination_digest;
  std::optional<std::uint64_t> destination_generation;
  std::vector<AdoptedFile> adopted;
  std::vector<std::string> fetched;
  std::vector<MissingFile> missing;
  std::optional<MigrationSettingsStep> settings;
  std::vector<PerSourceSettings> settings_results;
  std::vector<std::string> staff_detected;  // staff-build homes met and never migrated
  std::vector<FetchLogEntry> fetch_log;
  std::uint32_t attempts = 0;

  // Folds the response of the next source into this one: counters add up (wrapping), lists are
  // appended, flags hold only if both hold, the single-source fields are cleared, and
  // `other.staff_detected` is dropped. Moves the entries of `other`'s lists.
  void merge(MigrateExistingResponse other);

  friend bool operator==(const MigrateExistingResponse&, const MigrateExistingResponse&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::MigrateExistingRequest> {
  using R = api::MigrateExistingRequest;
  static constexpr std::string_view name = "MigrateExistingRequest";
  static constexpr auto fields = std::tuple{
      field("source_home", &R::source_home).optional().null_absent(),
      field("source", &R::source).default_absent().null_absent(),
      field("source_kind", &R::source_kind).default_absent().null_absent(),
      field("dry_run", &R::dry_run).defaults([] { return false; }),
      field("manifest_fixture", &R::manifest_fixture).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::MigrateExistingRequest);

template <>
struct RecordTraits<api::MigrateExistingResponse> {
  using R = api::MigrateExistingResponse;
  static constexpr std::string_view name = "MigrateExistingResponse";
  static constexpr auto fields = std::tuple{
      field("adoptable_files", &R::adoptable_files),
      field("bytes_saved", &R::bytes_saved),
      field("migrated", &R::migrated),
      field("already_migrated", &R::already_migrated),
      field("reverified", &R::reverified),
      field("game", &R::game).defaults([] { return std::string(); }),
      field("channel", &R::channel).defaults([] { return std::string(); }),
      field("destination_digest", &R::destination_digest).default_absent().omit_absent(),
      field("destination_generation", &R::destination_generation).default_absent().omit_absent(),
      field("adopted", &R::adopted).defaults([] { return std::vector<api::AdoptedFile>(); }),
      field("fetched", &R::fetched).defaults([] { return std::vector<std::string>(); }),
      field("missing", &R::missing).defaults([] { return std::vector<api::MissingFile>(); }),
      field("settings", &R::settings).default_absent().null_absent(),
      field("settings_results", &R::settings_results).defaults([] {
        return std::vector<api::PerSourceSettings>();
      }),
      field("staff_detected", &R::staff_detected).defaults([] {
        return std::vector<std::string>();
      }),
      field("fetch_log", &R::fetch_log).defaults([] { return std::vector<api::FetchLogEntry>(); }),
      field("attempts", &R::attempts).defaults([] { return std::uint32_t{0}; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::MigrateExistingResponse);

}  // namespace launcher::codec
