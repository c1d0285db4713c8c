// Development fixture steering: in development mode the window process may point update checks,
// news fetches and installs at local developer-signed fixtures without the page knowing. The
// steering is read once from the environment at start and never changes; it only fills a fixture
// field the page left empty, never reports an error and never touches other fields.
//
// Plain values; the apply calls change only the record they are given. Any thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "error.hpp"

namespace launcher::api {
struct CheckUpdatesRequest;
struct FetchNewsRequest;
struct InstallUpdateRequest;
}  // namespace launcher::api

namespace launcher::app::bridge {

inline constexpr const char* fixture_origin_env = "OSTREL_DEV_FIXTURE_ORIGIN";
inline constexpr const char* fixture_key_id_env = "OSTREL_DEV_FIXTURE_KEY_ID";
inline constexpr const char* fixture_public_key_env = "OSTREL_DEV_FIXTURE_PUBLIC_KEY";
inline constexpr const char* fixture_dir_env = "OSTREL_DEV_FIXTURE_DIR";

// `key_id` and `public_key` are both present or both absent; `origin` or `dir` is present.
struct DevFixtureSteering {
  std::optional<std::string> origin;
  std::optional<std::string> key_id;
  std::optional<std::string> public_key;  // copied unchanged into the fixtures' public_key_hex
  std::optional<std::string> dir;

  friend bool operator==(const DevFixtureSteering&, const DevFixtureSteering&) = default;
};

// The raw value of an environment variable, nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The variable's value trimmed of white space at both ends; nothing when unset, not valid UTF-8
// or blank.
std::optional<std::string> steering_var(const EnvLookup& lookup, const char* name);

// Nothing outside development mode (no variable is read) or when neither origin nor directory is
// set; `InvalidArgument` {"startup", ...} when exactly one of key id and public key is set.
std::expected<std::optional<DevFixtureSteering>, CoreError> build_steering(bool dev_mode,
                                                                           const EnvLookup& lookup);

void apply_check_steering(api::CheckUpdatesRequest& request, const DevFixtureSteering& steering);
void apply_news_steering(api::FetchNewsRequest& request, const DevFixtureSteering& steering);
void apply_install_steering(api::InstallUpdateRequest& request, const DevFixtureSteering& steering);

}  // namespace launcher::app::bridge
