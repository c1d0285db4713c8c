// Which addresses belong to the window's own page, and which outside links may open in the
// system browser.
//
// The classification is pure (any thread). `open_in_browser` starts the browser opener detached
// and returns once it has been executed.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::window {

// The scheme under which the window's page is served.
inline constexpr std::string_view app_scheme = "app";

// The parts of an absolute URL that the link rules look at; scheme and host lower-cased.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;  // absent without an authority
  std::string username;
  std::optional<std::string> password;
};

std::optional<UrlParts> url_parts(std::string_view url);

// True for the page's own scheme, and for exactly "about:blank". No http(s) host is ours.
bool is_app_url(std::string_view url);

// Whether an outside link may open in the browser: https with a non-empty host and no
// credentials. Otherwise `refused_scheme` names only the scheme, for the warning.
struct LinkVerdict {
  bool open = false;
  std::string refused_scheme;
};
LinkVerdict classify_link(std::string_view url);

// Starts "xdg-open" from the search path with `url` as its only argument, null streams and a
// session of its own, never left as a zombie. The error text is "xdg-open: <system error>".
std::expected<void, std::string> open_in_browser(const std::string& url);

// `classify_link`, then `open_in_browser` on a short-lived thread of its own; refusals and
// failures are logged as warnings.
void open_outside(std::string_view url);

}  // namespace launcher::window
