#include "net/network_policy.hpp"

namespace launcher::net {
namespace {

bool is_web_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

bool is_unicode_space_start(std::string_view text, std::size_t& length) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  length = 0;
  if (text.empty()) return false;
  if (b(0) == ' ' || (b(0) >= 0x09 && b(0) <= 0x0d)) return (length = 1), true;
  if (text.size() >= 2 && b(0) == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return (length = 2), true;
  if (text.size() >= 3) {
    const unsigned cp = ((b(0) & 0x0fu) << 12) | ((b(1) & 0x3fu) << 6) | (b(2) & 0x3fu);
    if ((b(0) & 0xf0) == 0xe0 && (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
                                  cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000)) {
      return (length = 3), true;
    }
  }
  return false;
}

// Unicode White_Space at either end, as an allow-list entry may carry from a file or a setting.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t length = 0;
  while (is_unicode_space_start(text, length)) text.remove_prefix(length);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      const auto tail = text.substr(text.size() - back);
      if (is_unicode_space_start(tail, length) && length == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::optional<std::uint16_t> effective_port(const Url& url) {
  return url.port_or_default();
}

}  // namespace

NetworkPolicy new_offline_enforced() {
  return NetworkPolicy{};
}

std::optional<Url> parse_fixture_origin(std::string_view text) {
  text = trim_unicode_space(text);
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
  const auto blocked = [&](std::string reason) {
    return std::unexpected(
        CoreError::network_blocked_by_policy(std::string(url), std::move(reason)));
  };
  if (parsed->has_credentials()) return blocked("userinfo in URL is forbidden");
  if (!is_web_scheme(parsed->scheme()))
    return blocked("only http(s) fixture origins are permitted");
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
