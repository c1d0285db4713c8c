// A launcher payload archive turned into a tree: `extract_payload_archive` reads the archive held
// in memory into its regular-file members (normalised names, whole contents), refusing links,
// special files, unsafe or repeated names and archives beyond 50,000 members or 1 GiB of content;
// `materialize_members` writes such a list into a fresh tree and flushes it. A member's declared
// size is judged against the limit before its content is read. Any thread.
//
// Stable: the rejection details and the member modes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/platform.hpp"
#include "error.hpp"

namespace launcher::selfupdate {

inline constexpr std::size_t payload_member_limit = 50'000;
inline constexpr std::uint64_t payload_content_limit = 1'073'741'824;

struct PayloadMember {
  std::string name;  // "/"-joined components, none empty, "." or ".."
  std::string bytes;

  friend bool operator==(const PayloadMember&, const PayloadMember&) = default;
};

// Windows payloads are ZIP; Linux and macOS payloads are tar in one gzip member. Every failure is
// `InvalidArgument` {"apply_self_update", "payload archive rejected: {detail}"}.
std::expected<std::vector<PayloadMember>, CoreError> extract_payload_archive(
    std::string_view archive, catalog::OsName os);

// Removes `tree` if present, writes every member (0755 for launcher executables, 0644 otherwise)
// and syncs the tree.
std::expected<void, CoreError> materialize_members(const std::filesystem::path& tree,
                                                   const std::vector<PayloadMember>& members);

// The mode a member is given: 0755 for "MacOS/ostrel-launcher", "ostrel-games-launcher" and
// ".AppImage" endings, 0644 otherwise.
unsigned payload_member_mode(std::string_view name);

}  // namespace launcher::selfupdate
