// The closed world of a launch: before a generation is copied into a snapshot, its directory must
// hold exactly the artifacts the verified bundle authorizes, intact, as plain files, within a
// fixed file count, with no other file, link or special file anywhere, and no JAR whose manifest
// Class-Path reaches beyond the authorized artifacts. The first problem found ends the check.
//
// Reads only; blocking; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "error.hpp"
#include "launch/client_contract.hpp"
#include "launch/launch_bundle.hpp"

namespace launcher::launch {

// Regular files a generation tree may hold; the next one is refused.
inline constexpr std::size_t generation_file_limit = 10'000;

using AuthorizedSet = std::unordered_set<std::string>;

// The entry point (`Conflict` "manifest entry point '{bundle}' disagrees with the client contract
// '{contract}'; refusing launch", checked before any file is read), every listed artifact's size
// and SHA-256, the tree against the authorized set, then every JAR's Class-Path. Each other
// refusal is `VerificationMismatch` {operation_id, artifact, expected label, found}.
std::expected<void, CoreError> verify_generation_files(const VerifiedLaunchBundle& bundle,
                                                       const ClientContract& contract,
                                                       const std::filesystem::path& generation_dir,
                                                       std::string_view operation_id);

// The tree walk: every regular file listed, no link or special file, at most
// `generation_file_limit` regular files. Artifacts are named by their path relative to
// `generation_dir` with "/" separators.
std::expected<void, CoreError> verify_closed_world(const std::filesystem::path& generation_dir,
                                                   const AuthorizedSet& authorized,
                                                   std::string_view operation_id);

// One JAR's manifest Class-Path: each entry must be an authorized name exactly as written. A JAR
// without a readable "META-INF/MANIFEST.MF" entry passes.
std::expected<void, CoreError> verify_jar_class_path(const std::filesystem::path& generation_dir,
                                                     std::string_view jar_name,
                                                     const AuthorizedSet& authorized,
                                                     std::string_view operation_id);

}  // namespace launcher::launch
