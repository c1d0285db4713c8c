/*
 * Validates a candidate update endpoint origin. The text is parsed as a URL, then it must use http
 * or https and carry no user name or password. Each refusal is an InvalidArgument error under the
 * check_updates command, so a bad origin is rejected before anything is fetched.
 */
#include "checker/origin.hpp"

#include <string>

#include "net/url.hpp"

namespace launcher::checker {

namespace {

constexpr std::string_view check_command = "check_updates";

std::unexpected<CoreError> origin_refused(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(check_command), std::move(message)));
}

}  // namespace

std::expected<void, CoreError> check_origin(std::string_view origin) {
  auto url = net::parse_url(origin);
  if (!url) {
    // A host this parser will not convert is still a URL the endpoint cannot be.
    const auto& error = url.error();
    // An unsupported-host failure names the host; any other parse failure passes the parser's own
    // message through.
    std::string reason = error.kind == net::UrlError::Kind::unsupported_host
                             ? "unsupported host '" + error.host + "'"
                             : error.message;
    return origin_refused("update endpoint origin does not parse: " + reason);
  }
  if (url->scheme() != "http" && url->scheme() != "https") {
    return origin_refused("update endpoint origin scheme must be http(s)");
  }
  if (url->has_credentials()) {
    return origin_refused("update endpoint origin must not embed credentials");
  }
  return {};
}

}  // namespace launcher::checker
