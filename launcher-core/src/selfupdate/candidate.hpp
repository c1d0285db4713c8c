// Candidate resolution: the signed launcher release of a channel (fetched from the update origin,
// or read from two local fixture files in development mode), verified against the trust anchor
// in force, narrowed to this machine's payload and judged by the staged rollout, the release's
// minimum version and the active generation. Nothing is written except the first creation of
// the machine roll in "update-checker.json".
//
// Synchronous; blocks its caller while the documents are fetched (on the fetch layer's own
// threads). Any thread; no lock is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/launcher_release.hpp"
#include "catalog/platform.hpp"
#include "checker/context.hpp"
#include "error.hpp"
#include "net/fetch_config.hpp"
#include "selfupdate/layout.hpp"
#include "selfupdate/release_source.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::selfupdate {

// Each document is fetched with at most this many bytes.
inline constexpr std::size_t launcher_release_size_limit = 262'144;

struct CandidateRequest {
  checker::PollAnchor anchor;
  SelfUpdateLayout layout;
  std::string channel;
  ReleaseSource source;
  std::uint64_t now_unix = 0;
  // Needed only to persist a newly drawn machine roll; null when the store did not open.
  const install::InstallStore* install_store = nullptr;
  catalog::OsName os = catalog::OsName::linux;
  catalog::ArchName arch = catalog::ArchName::x86_64;
  bool early_enrollment = false;
  // Every HTTP client of the resolution is built from it.
  net::FetchConfig fetch;
};

struct SelfUpdateCandidate {
  std::string version;
  std::string url;
  std::string sha256;
  std::string build_identity;
  std::uint64_t release_sequence = 0;
  double rollout_fraction = 0;
  double machine_roll = 0;
  std::uint64_t size = 0;
  bool enrolled = false;
  bool required = false;
  bool update_available = false;

  friend bool operator==(const SelfUpdateCandidate&, const SelfUpdateCandidate&) = default;
};

// Refusals are `InvalidArgument` "self_update_check"; document and trust failures are
// `VerificationMismatch` {"self-update", "launcher-manifest", "vendor-signed launcher release",
// code}; fetch and file failures keep their own error.
// `roll_mutex`, when given, is held while the machine roll is read and first saved, so that no
// update check's save of the same document falls in between.
std::expected<SelfUpdateCandidate, CoreError> resolve_candidate(const CandidateRequest& request,
                                                                bool dev_mode,
                                                                std::mutex* roll_mutex = nullptr);

// The one channel the launcher's own releases are checked and staged from.
inline constexpr std::string_view launcher_release_channel = "live";

// "{origin without trailing slashes}/{channel}/launcher/manifest.json" and the same with ".sig".
std::string launcher_manifest_url(std::string_view origin, std::string_view channel);
std::string launcher_manifest_sig_url(std::string_view origin, std::string_view channel);

// The production anchor means the data root's trust store in either mode; developer and fixture
// anchors serve only in development mode. The store's raised floor is never written back.
std::expected<catalog::LauncherRelease, CoreError> verify_launcher_release(
    std::string_view release, std::string_view sidecar, const checker::PollAnchor& anchor,
    std::string_view channel, catalog::OsName os, catalog::ArchName arch, std::uint64_t now_unix,
    const std::filesystem::path& data_root, bool dev_mode);

// The update checker's machine roll; written only when "update-checker.json" was absent and a
// store is given.
std::expected<double, CoreError> shared_machine_roll(const std::filesystem::path& data_root,
                                                     const install::InstallStore* store);

}  // namespace launcher::selfupdate
