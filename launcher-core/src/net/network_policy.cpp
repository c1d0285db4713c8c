/*
 * Decides which URLs a task may reach. Allow-list entries are parsed into URLs and collected in
 * the policy. check_url parses each destination, refuses credentials and non-web schemes, and
 * accepts it only when its scheme, host and effective port equal those of some stored origin.
 * Paths, queries and fragments on either side are never compared.
 */
#include "net/network_policy.hpp"

#include "text/white_space.hpp"

namespace launcher::net {
namespace {

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

std::optional<std::uint16_t> effective_port(const Url& url) {
  return url.port_or_default();
}

}  // namespace

NetworkPolicy new_offline_enforced() {
  return NetworkPolicy{};
}

std::optional<Url> parse_fixture_origin(std::string_view text) {
  // White space at either end, as an allow-list entry may carry from a file or a setting.
  text = text::trim_white_space(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  auto url = parse_url(text);
  if (!url || !is_web_scheme(url->scheme())) return std::nullopt;
  if (!url->host() || url->host()->empty()) return std::nullopt;
  if (url->has_credentials()) return std::nullopt;
  return std::move(*url);
}

bool allow_origin(NetworkPolicy& policy, std::string text) {
  auto origin = parse_fixture_origin(text);
  if (!origin) return false;
  policy.origins.push_back(std::move(*origin));
  return true;
}

std::expected<Url, CoreError> check_url(const NetworkPolicy& policy, std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) {
    return std::unexpected(CoreError::invalid_argument(
        "network_policy",
        "invalid destination URL '" + std::string(url) + "': " + parsed.error().message));
  }
  // Blocked errors quote the caller's raw text rather than the parsed serialization.
  const auto blocked = [&](std::string reason) {
    return std::unexpected(
        CoreError::network_blocked_by_policy(std::string(url), std::move(reason)));
  };
  if (parsed->has_credentials()) return blocked("userinfo in URL is forbidden");
  if (!is_web_scheme(parsed->scheme()))
    return blocked("only http(s) fixture origins are permitted");
  // A linear scan in which the first matching origin accepts; duplicate entries in the list change
  // nothing.
  for (const auto& origin : policy.origins) {
    if (origin.scheme() == parsed->scheme() && origin.host() == parsed->host() &&
        effective_port(origin) == effective_port(*parsed)) {
      return std::move(*parsed);
    }
  }
  return blocked(
      "external network egress is denied by policy; only registered fixture origins are allowed");
}

}  // namespace launcher::net
