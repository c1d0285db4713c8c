// One loaded entry of a verified manifest cache: the manifest bytes exactly as verified, the
// manifest read from them, its install receipt and its signature sidecar when one is kept. The
// entry's digest binding (file name, bytes and receipt agree) was checked when it was loaded; its
// signature was not.
//
// A plain value; any thread.
#pragma once

#include <optional>
#include <string>

#include "catalog/game_manifest.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {

struct CachedManifest {
  std::string manifest_bytes;
  catalog::GameManifest manifest;
  trust::InstallReceipt receipt;
  std::optional<std::string> sidecar;  // none when "<digest>.sig" is absent
};

}  // namespace launcher::install
