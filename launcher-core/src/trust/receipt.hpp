// Install receipts: the binding of a verified manifest's exact bytes (by digest) to the game and
// channel it was verified for and the anchor that signed it; and `InstallInput`, the verified
// input of an install.
//
// Plain values; any thread. Stable: the receipt's JSON form ("<digest>.receipt.json"); its reader
// ignores members it does not define.
#pragma once

#include <cstdint>
#include <string>

#include "catalog/game_manifest.hpp"
#include "codec/codec.hpp"

namespace launcher::trust {

struct InstallReceipt {
  std::uint32_t schema = 1;
  std::string game;
  std::string channel;
  std::uint64_t release_sequence = 0;
  std::string manifest_digest;  // SHA-256 of the manifest bytes as received
  std::string key_id;
  std::uint32_t anchor_version = 0;
  friend bool operator==(const InstallReceipt&, const InstallReceipt&) = default;
};

struct InstallInput {
  catalog::GameManifest manifest;
  std::string manifest_bytes;
  InstallReceipt receipt;
  std::string manifest_digest;  // computed again from `manifest_bytes`
  bool dev_manifest = false;    // verified under a fixture or developer anchor
};

}  // namespace launcher::trust

namespace launcher::codec {

template <>
struct RecordTraits<trust::InstallReceipt> {
  using R = trust::InstallReceipt;
  static constexpr std::string_view name = "InstallReceipt";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("game", &R::game),
      field("channel", &R::channel),
      field("release_sequence", &R::release_sequence),
      field("manifest_digest", &R::manifest_digest),
      field("key_id", &R::key_id),
      field("anchor_version", &R::anchor_version),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::trust::InstallReceipt);

}  // namespace launcher::codec
