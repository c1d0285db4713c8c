// The meaning of a verified game manifest: identity, freshness, the news authority and, for each
// platform bundle, its launch fields, artifacts, patches and runtime. The first rule that fails
// decides the error.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>
#include <vector>

#include "catalog/game_manifest.hpp"
#include "catalog/syntax.hpp"

namespace launcher::catalog {

struct ManifestExpectation;

// `staff` chooses the flavor the manifest must declare and whether the URL policy applies
// (public documents only).
Check check_manifest_semantics_as(const GameManifest& manifest, const nlohmann::ordered_json& value,
                                  const ManifestExpectation& expectation, bool staff);
Check check_news_authority(const ManifestNews& news);
Check check_main_class(std::string_view main_class);
Check check_artifact_diffs(std::size_t platform, std::size_t artifact,
                           const std::vector<ArtifactDiff>& diffs, bool staff);

// Unicode White_Space or a control character (Cc).
bool is_space_or_control(char32_t c);
// The code point of valid UTF-8 text at `i`, advancing `i` past it.
char32_t next_code_point(std::string_view text, std::size_t& i);

}  // namespace launcher::catalog
