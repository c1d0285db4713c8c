// The per-file report of a legacy install migration: artifacts adopted from the earlier install's
// own bytes, artifacts it cannot supply, and the fetch log's lines.
//
// Lists of these travel in `MigrateExistingResponse`; lists of `AdoptedFile` and `MissingFile`
// are also kept in the migration receipt and read back from its bytes. Every field is required in
// every form; nothing is validated on reading. Plain values; any thread. Stable: keys, their
// order and the word sets below reach the page and the receipt on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/codec.hpp"

namespace launcher::api {

struct AdoptedFile {
  std::string artifact;  // the artifact's name in the game manifest
  std::string sha256;    // of the adopted bytes, lowercase hexadecimal
  std::string source;    // the file the bytes came from, as text
  std::uint64_t bytes = 0;
  friend bool operator==(const AdoptedFile&, const AdoptedFile&) = default;
};

struct MissingFile {
  std::string artifact;
  std::string reason;  // an export problem's text, or one of `missing_reason`
  friend bool operator==(const MissingFile&, const MissingFile&) = default;
};

// Never written to the receipt: the fetch log lives only in the response.
struct FetchLogEntry {
  std::string url;   // empty for "rejected"; "manifest:{sha256}" for "metadata"
  std::string kind;  // one of `fetch_log_kind`
  std::string detail;
  friend bool operator==(const FetchLogEntry&, const FetchLogEntry&) = default;
};

// The fixed reasons of `MissingFile` (an unusable export gives its own problem's text, and a
// failed install "fetch failed: {}").
namespace missing_reason {
inline constexpr std::string_view would_fetch = "not adopted; would fetch";
inline constexpr std::string_view dry_run_access_denied =
    "not adopted; artifact access denied (dev, no overlay)";
inline constexpr std::string_view access_denied = "artifact access denied (dev, no overlay)";
}  // namespace missing_reason

// The ten words of `FetchLogEntry::kind`.
namespace fetch_log_kind {
inline constexpr std::string_view metadata = "metadata";
inline constexpr std::string_view rejected = "rejected";
inline constexpr std::string_view adopted = "adopted";
inline constexpr std::string_view fetched = "fetched";
inline constexpr std::string_view missing = "missing";
inline constexpr std::string_view fetch_failed = "fetch-failed";
inline constexpr std::string_view source_changed = "source-changed";
inline constexpr std::string_view source_vanished = "source-vanished";
inline constexpr std::string_view source_rebound = "source-rebound";
inline constexpr std::string_view source_tampered = "source-tampered";
}  // namespace fetch_log_kind

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::AdoptedFile> {
  using R = api::AdoptedFile;
  static constexpr std::string_view name = "AdoptedFile";
  static constexpr auto fields = std::tuple{
      field("artifact", &R::artifact),
      field("sha256", &R::sha256),
      field("source", &R::source),
      field("bytes", &R::bytes),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::AdoptedFile);

template <>
struct RecordTraits<api::MissingFile> {
  using R = api::MissingFile;
  static constexpr std::string_view name = "MissingFile";
  static constexpr auto fields = std::tuple{
      field("artifact", &R::artifact),
      field("reason", &R::reason),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::MissingFile);

template <>
struct RecordTraits<api::FetchLogEntry> {
  using R = api::FetchLogEntry;
  static constexpr std::string_view name = "FetchLogEntry";
  static constexpr auto fields = std::tuple{
      field("url", &R::url),
      field("kind", &R::kind),
      field("detail", &R::detail),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::FetchLogEntry);

}  // namespace launcher::codec
