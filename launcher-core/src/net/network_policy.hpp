// The origins one task may reach. A task lists the URLs it is about to fetch; every request and
// every redirect hop of its client is judged against that list before anything is sent, and
// there is no mode that allows everything.
//
// A policy is filled while it is built and read-only once a client holds it; reading it from
// several threads at once is safe. `check_url` is pure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "net/url.hpp"

namespace launcher::net {

struct NetworkPolicy {
  // Origins as parsed (path, query and fragment ride along and are never compared).
  std::vector<Url> origins;
};

// A policy with no origins: every policy starts so.
NetworkPolicy new_offline_enforced();

// An allow-list entry: white space around it and trailing "/" are dropped, then it must be an
// absolute http(s) URL with a non-empty host and no user name or password; else none. An
// internationalised host is none as well.
std::optional<Url> parse_fixture_origin(std::string_view text);

// Appends the entry's origin when `parse_fixture_origin` accepts it; returns whether it did.
bool allow_origin(NetworkPolicy& policy, std::string text);

// A policy allowing the origin of each usable URL; unusable entries are skipped without a trace.
template <class Range>
NetworkPolicy policy_for_urls(const Range& urls) {
  NetworkPolicy policy = new_offline_enforced();
  for (const auto& url : urls) allow_origin(policy, std::string(std::string_view(url)));
  return policy;
}

// Judges `url` (the text as the caller passed it). On success returns the parsed URL, whose
// serialization is what must be sent: another parser may read the raw text as another origin.
// Failures:
//   InvalidArgument {"network_policy", "invalid destination URL '{url}': {reason}"} when the text
//     does not parse or names an internationalised host;
//   NetworkBlockedByPolicy {url, "userinfo in URL is forbidden"};
//   NetworkBlockedByPolicy {url, "only http(s) fixture origins are permitted"};
//   NetworkBlockedByPolicy {url, "external network egress is denied by policy; only registered
//     fixture origins are allowed"}.
std::expected<Url, CoreError> check_url(const NetworkPolicy& policy, std::string_view url);

}  // namespace launcher::net
