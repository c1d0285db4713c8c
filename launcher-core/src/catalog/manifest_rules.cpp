/*
 * Enforces the meaning of a verified game manifest. check_manifest_semantics_as checks schema,
 * purpose, identity, flavor, key, news authority, sequence and expiry, then hands each platform to
 * check_bundle, which checks launch fields, each artifact with its diffs through
 * check_artifact_diffs, and the runtime. The staff flag changes the flavor required and turns off
 * every URL policy check, including the final scan of the raw value. next_code_point and
 * is_space_or_control let check_main_class read the class name as code points rather than bytes.
 */
#include "catalog/manifest_rules.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "catalog/file_names.hpp"
#include "catalog/pipeline.hpp"
#include "catalog/runtime_checks.hpp"
#include "catalog/url_policy.hpp"
#include "crypto/ed25519.hpp"
#include "text/white_space.hpp"

namespace launcher::catalog {
namespace {

constexpr std::string_view manifest_purpose = "game-manifest";
constexpr std::uint32_t manifest_schema = 1;
// The error messages below spell these limits out as literal numbers, so changing a limit here
// means changing its message text too.
constexpr std::size_t main_class_max_bytes = 512;
constexpr std::size_t jvm_args_max = 128;
constexpr std::size_t jvm_arg_max_bytes = 1024;
constexpr std::size_t diffs_max = 16;
constexpr std::size_t diff_format_max_bytes = 64;

// Letters, digits, '.', '_' and '-' are allowed, but not '+', which launcher versions do allow.
bool is_format_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string artifact_field(std::size_t p, std::size_t a, std::string_view leaf) {
  return fmt::format("platforms[{}].artifacts[{}].{}", p, a, leaf);
}

// Checks run in a fixed order and the first failure is returned; a staff bundle skips only the URL
// checks.
Check check_bundle(std::size_t p, const PlatformBundle& bundle, bool staff) {
  if (auto r = check_main_class(bundle.main_class); !r) return r;
  if (bundle.jvm_args.size() > jvm_args_max) return malformed("jvm_args exceeds 128 entries");
  for (const auto& arg : bundle.jvm_args) {
    if (arg.size() > jvm_arg_max_bytes || arg.find('\0') != std::string::npos) {
      return malformed("jvm_args entry exceeds 1024 bytes or contains NUL");
    }
  }
  // names catches duplicates regardless of ASCII case, so "Lib.jar" and "lib.jar" collide; so_far
  // keeps every name in order for the collision check after the loop.
  std::unordered_set<std::string> names;
  std::vector<std::string_view> so_far;
  for (std::size_t a = 0; a < bundle.artifacts.size(); ++a) {
    const auto& artifact = bundle.artifacts[a];
    // A symlink entry is refused before its name is even validated.
    if (artifact.symlink_target) {
      return std::unexpected(CatalogError::symlink_entry_forbidden(artifact.name));
    }
    if (auto r = validate_artifact_name(artifact.name); !r) return r;
    so_far.push_back(artifact.name);
    if (auto r = check_digest(artifact_field(p, a, "sha256"), artifact.sha256); !r) return r;
    if (!staff) {
      if (auto r = check_url_policy(artifact.url, artifact_field(p, a, "url")); !r) return r;
    }
    if (artifact.size == 0) {
      return malformed(fmt::format("platforms[{}].artifacts[{}] declares zero size", p, a));
    }
    if (!names.insert(ascii_lower(artifact.name)).second) {
      return std::unexpected(CatalogError::duplicate_artifact(artifact.name));
    }
    if (auto r = check_artifact_diffs(p, a, artifact.diffs, staff); !r) return r;
  }
  // Runs once over all names of the bundle, after each name has passed its own checks.
  if (auto r = check_ancestor_collisions(so_far); !r) return r;
  const auto& runtime = bundle.runtime;
  // Only success matters here; the canonical form returned is dropped.
  if (auto r = canonical_runtime_version(runtime.version); !r) return std::unexpected(r.error());
  if (auto r = check_digest(fmt::format("platforms[{}].runtime.sha256", p), runtime.sha256); !r) {
    return r;
  }
  if (!staff) {
    if (auto r = check_url_policy(runtime.url, fmt::format("platforms[{}].runtime.url", p)); !r) {
      return r;
    }
  }
  if (runtime.size == 0) return malformed("runtime declares zero size");
  // The runtime's file list is judged against the bundle's own os.
  return validate_runtime_inventory(bundle.os, runtime.files);
}

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Requires i < text.size(); an ASCII byte is returned as it is.
  const auto c = static_cast<unsigned char>(text[i++]);
  if (c < 0x80) return c;
  // The lead byte picks the count of continuation bytes, and 0x3F >> extra masks its payload: for
  // "é" (C3 A9), extra is 1, mask 0x1F leaves 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
  const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t cp = c & (0x3F >> extra);
  // Stops at the end of text, so a truncated sequence returns the bits read so far instead of
  // reading past the end.
  for (int k = 0; k < extra && i < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i++]) & 0x3F);
  }
  return cp;
}

bool is_space_or_control(char32_t c) {
  return text::is_white_space(c) || text::is_control(c);
}

Check check_main_class(std::string_view main_class) {
  // The limit counts bytes, while the scan below walks code points.
  if (main_class.empty() || main_class.size() > main_class_max_bytes) {
    return malformed("main_class must be 1..512 characters");
  }
  for (std::size_t i = 0; i < main_class.size();) {
    if (is_space_or_control(next_code_point(main_class, i))) {
      return malformed("main_class must not contain whitespace or control characters");
    }
  }
  return {};
}

Check check_news_authority(const ManifestNews& news) {
  // Without a signing key the authority epoch is not checked at all.
  if (!news.signing_key) return {};
  if (news.authority_epoch < 1) {
    return malformed("news.signing_key requires news.authority_epoch of at least 1");
  }
  if (auto r = check_key_id(news.signing_key->key_id); !r) return r;
  // The key must decode as 32 bytes through decode_lower_hex and then as a curve point; both
  // failures give the same message.
  auto key = decode_lower_hex(news.signing_key->public_key_hex, 32);
  if (!key || !crypto::ed25519_decode_point(*key)) {
    return malformed("news.signing_key.public_key_hex is not an ed25519 public key");
  }
  return {};
}

Check check_artifact_diffs(std::size_t p, std::size_t a, const std::vector<ArtifactDiff>& diffs,
                           bool staff) {
  if (diffs.size() > diffs_max) {
    return malformed(
        fmt::format("platforms[{}].artifacts[{}] declares more than {} diffs", p, a, diffs_max));
  }
  // Keyed by the lowercased base name, so one artifact has at most one diff from each base,
  // ignoring ASCII case.
  std::unordered_set<std::string> bases;
  for (std::size_t d = 0; d < diffs.size(); ++d) {
    const auto& diff = diffs[d];
    const auto field = [&](std::string_view leaf) {
      return fmt::format("platforms[{}].artifacts[{}].diffs[{}].{}", p, a, d, leaf);
    };
    if (auto r = validate_artifact_name(diff.name); !r) return r;
    if (auto r = validate_artifact_name(diff.from); !r) return r;
    if (auto r = check_digest(field("from_hash"), diff.from_hash); !r) return r;
    if (auto r = check_digest(field("sha256"), diff.sha256); !r) return r;
    if (!staff) {
      if (auto r = check_url_policy(diff.url, field("url")); !r) return r;
    }
    if (diff.size == 0) {
      return malformed(
          fmt::format("platforms[{}].artifacts[{}].diffs[{}] declares zero size", p, a, d));
    }
    if (diff.format.empty()) {
      return malformed(
          fmt::format("platforms[{}].artifacts[{}].diffs[{}] declares an empty format", p, a, d));
    }
    // Length is folded into format_ok, so one message covers both an overlong format and one with
    // a disallowed character.
    bool format_ok = diff.format.size() <= diff_format_max_bytes;
    for (char c : diff.format) format_ok = format_ok && is_format_char(c);
    if (!format_ok) {
      return malformed(fmt::format(
          "platforms[{}].artifacts[{}].diffs[{}] declares a malformed format", p, a, d));
    }
    if (!bases.insert(ascii_lower(diff.from)).second) {
      return std::unexpected(CatalogError::duplicate_diff(diff.from));
    }
  }
  return {};
}

Check check_manifest_semantics_as(const GameManifest& manifest, const nlohmann::ordered_json& value,
                                  const ManifestExpectation& expectation, bool staff) {
  if (manifest.schema != manifest_schema) {
    return malformed(fmt::format("unsupported schema version {} (expected {})", manifest.schema,
                                 manifest_schema));
  }
  if (manifest.purpose != manifest_purpose) {
    return std::unexpected(CatalogError::wrong_purpose(manifest.purpose, manifest_purpose));
  }
  if (auto r = check_safe_id("game", manifest.game); !r) return r;
  if (auto r = check_safe_id("channel", manifest.channel); !r) return r;
  if (manifest.game != expectation.game || manifest.channel != expectation.channel) {
    return std::unexpected(CatalogError::identity_mismatch());
  }
  // Public mode requires exactly "public" and staff mode exactly "staff"; either mismatch reports
  // non_public_flavor with the declared value.
  if (manifest.flavor != (staff ? "staff" : "public")) {
    return std::unexpected(CatalogError::non_public_flavor(manifest.flavor));
  }
  if (auto r = check_key_id(manifest.key_id); !r) return r;
  if (auto r = check_news_authority(manifest.news); !r) return r;
  if (!staff) {
    if (auto r = check_url_policy(manifest.news.feed_url, "news.feed_url"); !r) return r;
  }
  // A sequence equal to the expected minimum passes.
  if (expectation.minimum_sequence && manifest.release_sequence < *expectation.minimum_sequence) {
    return std::unexpected(
        CatalogError::stale_sequence(manifest.release_sequence, *expectation.minimum_sequence));
  }
  // Expired as soon as now reaches not_after.
  if (expectation.now >= manifest.not_after) {
    return std::unexpected(CatalogError::expired(manifest.not_after, expectation.now));
  }
  // Platforms are unique by (os, arch), checked before the bundle's contents.
  std::set<std::pair<OsName, ArchName>> platforms;
  for (std::size_t p = 0; p < manifest.platforms.size(); ++p) {
    const auto& bundle = manifest.platforms[p];
    if (!platforms.insert({bundle.os, bundle.arch}).second) {
      return std::unexpected(
          CatalogError::duplicate_platform(os_word(bundle.os), arch_word(bundle.arch)));
    }
    if (auto r = check_bundle(p, bundle, staff); !r) return r;
  }
  // Staff manifests skip this raw-value URL scan as well as the per-field URL checks.
  if (!staff) return check_public_urls(value);
  return {};
}

}  // namespace launcher::catalog
