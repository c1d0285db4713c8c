/*
 * Validates a launch's profile id and returns an owned copy, or an InvalidArgument error that
 * names the first rule the id breaks and quotes the id.
 */
#include "supervise/profile_id.hpp"

namespace launcher::supervise {

namespace {

// ASCII only: each byte of a multi-byte UTF-8 character falls outside both ranges and is refused.
bool lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::unexpected<CoreError> refuse(std::string_view reason, std::string_view profile) {
  return std::unexpected(CoreError::invalid_argument(
      "launch", "profile id " + std::string(reason) + ": " + debug_quote(profile)));
}

}  // namespace

std::expected<std::string, CoreError> canonical_profile_id(std::string_view profile) {
  if (profile.empty()) return refuse("is empty", profile);
  // The checks run in a fixed order, so "My_Profile" reports the first-character rule, not the
  // character rule.
  if (profile.size() > profile_id_max_len) return refuse("exceeds 64 characters", profile);
  if (!lower_alnum(profile.front())) {
    return refuse("must start with a lowercase ASCII letter or digit", profile);
  }
  for (char c : profile) {
    if (!lower_alnum(c) && c != '_' && c != '-') {
      return refuse(
          "contains invalid characters (lowercase ASCII letters, digits, '_' and '-' only)",
          profile);
    }
  }
  return std::string(profile);
}

}  // namespace launcher::supervise
