// The due schedule: which targets a check fetches now, and the fetch of their manifests and
// signature sidecars from the update endpoint ("{origin}/{game}/{channel}/manifest.json" and
// that URL with ".sig").
//
// `fetch_due` blocks its caller while the documents are fetched at once; it takes no lock and
// changes no file. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checker/context.hpp"
#include "checker/state.hpp"
#include "checker/targets.hpp"
#include "error.hpp"

namespace launcher::checker {

inline constexpr std::size_t manifest_size_bound = 262'144;
inline constexpr std::size_t sidecar_size_bound = 4'096;

struct FetchedPair {
  std::string manifest;
  std::string sidecar;
};

// One entry per due target: its documents, or none when either could not be fetched.
using FetchedDocuments = std::map<Target, std::optional<FetchedPair>>;

// max(`poll_minutes`, 1) minutes, in seconds.
std::uint64_t poll_interval_seconds(std::uint32_t poll_minutes);

// Forced, never seen, or: `now` is not before `backoff_until` and at least the poll interval has
// passed since `last_attempt` (0 = never; a last attempt in the future counts as just now).
bool is_due(const ChannelSnapshot* snapshot, std::uint32_t poll_minutes, std::uint64_t now,
            bool force);

// Refuses a fixture anchor outside development mode ("fixture trust anchors are dev-only; refused
// in production mode", nothing read), checks the origin (`default_update_origin` when none),
// loads the state (its error unchanged), picks the due targets, then answers `Cancelled`
// {"scheduler-poll"} when the stop flag is set (read once, here, even when nothing is due), and
// fetches every due target's sidecar and manifest at once. A document that fails or passes its
// bound marks its target as without documents; the reasons are dropped.
std::expected<FetchedDocuments, CoreError> fetch_due(const CheckerContext& context,
                                                     const std::vector<Target>& targets,
                                                     const std::optional<std::string>& origin,
                                                     const PollAnchor& anchor, std::uint64_t now,
                                                     bool force);

}  // namespace launcher::checker
