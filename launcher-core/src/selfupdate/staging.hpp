// Staging a resolved candidate: the payload is downloaded into "staging/selfupdate/{digest}.tmp"
// under the data root, checked for size and SHA-256, extracted into "{digest}.d", verified,
// placed as the generation named by its build identity, sealed read-only, and recorded in the
// recovery metadata and in a "staged" journal. Nothing downloaded is run here.
//
// `stage_candidate` blocks its caller for the whole staging; the download alone runs on a thread
// of its own, started and joined inside `drive_fetch_to_file`. No lock is taken: the caller keeps
// two stagings of one data root apart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/platform.hpp"
#include "error.hpp"
#include "net/fetch_config.hpp"
#include "selfupdate/candidate.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::install {
class ArtifactFetch;
}

namespace launcher::selfupdate {

// A payload must declare 1 byte to this many.
inline constexpr std::uint64_t payload_size_limit = 1'073'741'824;

struct StageRequest {
  SelfUpdateLayout layout;
  SelfUpdateCandidate candidate;
  std::string operation_id;
  std::string channel;
  // Read the payload from this directory instead of the network (development mode only).
  std::optional<std::filesystem::path> artifact_overlay_dir;
  std::uint64_t now_unix = 0;
  std::uint32_t parent_pid = 0;
  catalog::OsName os = catalog::OsName::linux;
  catalog::ArchName arch = catalog::ArchName::x86_64;
  net::FetchConfig fetch;
};

// D/"staging"/"selfupdate".
std::filesystem::path selfupdate_staging_dir(const SelfUpdateLayout& layout);

// Returns the "staged" journal it wrote.
std::expected<SelfUpdateJournal, CoreError> stage_candidate(const StageRequest& request);

// Exactly `expected_size` bytes of `url`, durably written to `file`. More is `VerificationMismatch`
// found "larger" (the partial file stays); fewer removes the file and reports the count.
std::expected<void, CoreError> drive_fetch_to_file(const install::ArtifactFetch& fetcher,
                                                   std::string_view url,
                                                   std::uint64_t expected_size,
                                                   const std::filesystem::path& file);

// A mismatching file is removed and reported with both digests.
std::expected<void, CoreError> verify_staged_archive(const std::filesystem::path& file,
                                                     std::string_view expected_sha256);

// Writes and removes a probe in the generations directory, then in the data root.
std::expected<void, CoreError> preflight_writable(const SelfUpdateLayout& layout);
// Nothing defers file replacement to a restart here: always succeeds, touching nothing.
std::expected<void, CoreError> preflight_pending_reboot(const SelfUpdateLayout& layout);

}  // namespace launcher::selfupdate
