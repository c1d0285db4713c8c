#include "catalog/url_policy.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "catalog/file_names.hpp"
#include "catalog/manifest_rules.hpp"
#include "net/url.hpp"

namespace launcher::catalog {
namespace {

// What the policy looks at of a parsed URL.
struct PolicyUrl {
  std::string scheme;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> host;  // as serialized
  std::optional<std::uint16_t> port;
  std::string path;  // serialized: percent-encoded, dot segments resolved
};

// The parser's answer as the policy needs it: a URL, none for a text that is not a URL, or the
// host as written of a URL whose internationalised host the parser does not convert.
struct Parsed {
  std::optional<PolicyUrl> url;
  std::optional<std::string> unsupported_host;
};

Parsed parse_policy_url(std::string_view text) {
  auto parsed = net::parse_url(text);
  if (!parsed) {
    if (parsed.error().kind == net::UrlError::Kind::unsupported_host) {
      return {std::nullopt, parsed.error().host};
    }
    return {};
  }
  const auto& url = *parsed;
  std::optional<std::string> password;
  if (!url.password().empty()) password = url.password();
  return {PolicyUrl{url.scheme(), url.username(), std::move(password), url.host(), url.port(),
                    url.pathname()},
          std::nullopt};
}

// The scheme written before the first ':', lower-cased; empty when there is none.
std::string written_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  return ascii_lower(text.substr(0, colon));
}

bool starts_with_space_or_control(std::string_view text) {
  std::size_t i = 0;
  return is_space_or_control(next_code_point(text, i));
}

std::expected<PolicyUrl, CatalogError> check_url_shape(std::string_view url,
                                                       std::string_view field) {
  const auto bad = [&](std::string_view reason) {
    return std::unexpected(CatalogError::bad_url(std::string(field), reason));
  };
  if (url.empty()) return bad("URL field must not be empty");
  if (starts_with_space_or_control(url)) {
    return bad("URL carries leading whitespace/control (non-canonical)");
  }
  auto parsed = parse_policy_url(url).url;
  // An internationalised host, which the parser does not convert, counts as not parsing.
  if (!parsed) return bad("URL does not parse");
  if (parsed->scheme != "https") return bad("URL scheme must be https");
  if (!parsed->username.empty() || parsed->password) return bad("URL must not embed credentials");
  if (parsed->port) return bad("URL must not carry an explicit port");
  if (!parsed->host || parsed->host->empty()) return bad("URL has no host");
  return std::move(*parsed);
}

bool host_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Check check_parsed_url(const PolicyUrl& url, std::string field) {
  const std::string host = url.host.value_or("");
  for (const auto& row : public_destinations) {
    if (host_equals(host, row.host) && url.path.starts_with(row.path_prefix)) return {};
  }
  return std::unexpected(CatalogError::non_allowlisted_url(std::move(field), host));
}

std::string_view skip_leading_space_or_control(std::string_view text) {
  while (!text.empty()) {
    std::size_t i = 0;
    if (!is_space_or_control(next_code_point(text, i))) break;
    text.remove_prefix(i);
  }
  return text;
}

Check walk_public_urls(const nlohmann::ordered_json& value, const std::string& path) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (auto r = walk_public_urls(member, path.empty() ? key : path + "." + key); !r) return r;
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = walk_public_urls(value[i], fmt::format("{}[{}]", path, i)); !r) return r;
    }
  } else if (value.is_string()) {
    const auto text = skip_leading_space_or_control(value.get_ref<const std::string&>());
    auto parsed = parse_policy_url(text);
    const auto is_web = [](std::string_view scheme) {
      return scheme == "http" || scheme == "https";
    };
    if (parsed.url && is_web(parsed.url->scheme)) return check_parsed_url(*parsed.url, path);
    // A web URL whose host the parser does not convert is refused, never passed over as
    // unparsable.
    if (parsed.unsupported_host && is_web(written_scheme(text))) {
      return std::unexpected(CatalogError::non_allowlisted_url(path, *parsed.unsupported_host));
    }
  }
  return {};
}

}  // namespace

Check check_url_policy(std::string_view url, std::string field) {
  auto parsed = check_url_shape(url, field);
  if (!parsed) return std::unexpected(parsed.error());
  return check_parsed_url(*parsed, std::move(field));
}

Check validate_news_link(std::string_view url, std::string_view field) {
  auto parsed = check_url_shape(url, field);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

Check check_public_urls(const nlohmann::ordered_json& value) {
  return walk_public_urls(value, "");
}

}  // namespace launcher::catalog
