// The signed game manifest a migration installs, as a verified install input for one target:
// in production the newest entry of the install store's verified-manifest cache, verified again
// under the production trust store; in development a manifest fixture verified under its own
// anchor or the developer test anchor.
//
// Neither writes anything. Errors are InvalidArgument {"migrate_existing", ...} but for the
// install store's, which pass unchanged. The thread of the migration command.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "trust/anchor.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::migration {

// The highest release sequence of the production cache (the later-listed of equals), reloaded
// and re-verified against "trust-store.json" of `data_root` for this build's platform. None when
// the cache holds no usable entry. "cached manifest lacks its detached sidecar; cannot
// re-verify", "cached manifest failed production re-verification ({reason})".
std::expected<std::optional<trust::InstallInput>, CoreError> resolve_cached_input(
    const install::InstallStore& store, const std::filesystem::path& data_root,
    std::string_view game, std::string_view channel);

// Gives the developer test anchor; asked only when the fixture names no anchor of its own.
using DevAnchorSource = std::function<std::expected<trust::TrustAnchor, CoreError>()>;

// Verifies a fixture manifest with its sidecar under the anchor made of `key_id` and
// `public_key_hex` (version 1; both or neither) or else the developer test anchor, and requires
// it to name `game` and `channel`. Gives the input and the anchor it was verified under.
std::expected<std::pair<trust::InstallInput, trust::TrustAnchor>, CoreError> verify_fixture_input(
    std::string_view manifest_bytes, std::string_view sidecar,
    const std::optional<std::string>& key_id, const std::optional<std::string>& public_key_hex,
    std::string_view game, std::string_view channel, const DevAnchorSource& dev_anchor);

}  // namespace launcher::migration
