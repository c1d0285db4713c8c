/*
 * Splits a URL into scheme, host and credentials with a small parser. The split serves both to
 * recognise the page's own addresses and to decide which outside links go to the browser. Opening
 * searches PATH for xdg-open and spawns it detached, on a thread of its own so the caller never
 * waits. Every refusal and failure ends as a log warning.
 */
#include "window/links.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "error.hpp"
#include "files/io_error.hpp"
#include "owner/detached_spawn.hpp"

namespace launcher::window {
namespace {

constexpr std::string_view browser_opener = "xdg-open";

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A scheme starts with a letter, followed by letters, digits, "+", "-" or "."; for example,
// "1http:x" is not a URL.
bool scheme_char(char c, bool first) {
  const auto u = static_cast<unsigned char>(c);
  if (std::isalpha(u)) return true;
  return !first && (std::isdigit(u) || c == '+' || c == '-' || c == '.');
}

// The first of the search path's entries that holds an executable file of that name.
std::expected<std::filesystem::path, int> find_on_path(std::string_view name) {
  // An unset PATH falls back to a fixed list. An empty entry means the current directory, so
  // "/usr/bin::/bin" also tries "./xdg-open".
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  int error = ENOENT;
  while (true) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // An EACCES from any entry is kept over ENOENT, so the error shows that a file was found but
    // could not be executed.
    if (errno == EACCES) error = EACCES;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::unexpected(error);
}

}  // namespace

std::optional<UrlParts> url_parts(std::string_view url) {
  const auto colon = url.find(':');
  // Text with no colon, or with a colon first, has no scheme and is not a URL.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!scheme_char(url[i], i == 0)) return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lower(url.substr(0, colon));
  auto rest = url.substr(colon + 1);
  // Without "//" there is no authority, so the host stays absent; for example, "mailto:a@b" yields
  // only the scheme.
  if (!rest.starts_with("//")) return parts;
  rest.remove_prefix(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = authority.substr(0, at);
    const auto split = userinfo.find(':');
    parts.username = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) parts.password = std::string(userinfo.substr(split + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    host = host.substr(0, close == std::string_view::npos ? host.size() : close + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  parts.host = lower(host);
  return parts;
}

bool is_app_url(std::string_view url) {
  const auto parts = url_parts(url);
  if (!parts || parts->scheme.empty()) return false;
  if (parts->scheme == app_scheme) return true;
  // The page is served only under its own scheme: no http or https host stands for it.
  if (parts->scheme == "http" || parts->scheme == "https") return false;
  // Any other scheme counts as ours only as the literal "about:blank"; for example, "about:srcdoc"
  // does not.
  return url == "about:blank";
}

LinkVerdict classify_link(std::string_view url) {
  const auto parts = url_parts(url);
  // Unparseable text is refused with an empty scheme in the warning.
  if (!parts) return {false, ""};
  const bool plain_https = parts->scheme == "https" && parts->host && !parts->host->empty() &&
                           parts->username.empty() && !parts->password;
  if (plain_https) return {true, ""};
  return {false, parts->scheme};
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
  const auto opener = find_on_path(browser_opener);
  if (!opener) {
    return std::unexpected(
        fmt::format("{}: {}", browser_opener, files::IoError::from_errno(opener.error()).text()));
  }
  if (auto started = owner::spawn_detached_daemon(*opener, {url}); !started) {
    // The spawn reports an `Io` error; the warning shows the system's own text.
    std::string text = started.error().message();
    constexpr std::string_view io_prefix = "io error: ";
    // Drops the prefix so the text reads "xdg-open: <system error>", like the search failure
    // above.
    if (text.starts_with(io_prefix)) text.erase(0, io_prefix.size());
    return std::unexpected(fmt::format("{}: {}", browser_opener, text));
  }
  return {};
}

void open_outside(std::string_view url) {
  const auto verdict = classify_link(url);
  if (!verdict.open) {
    spdlog::warn("not opening {} in the browser: only https links open", verdict.refused_scheme);
    return;
  }
  // The thread owns a copy of the URL because the view need not outlive this call. Once detached,
  // nothing waits for the thread.
  std::thread([text = std::string(url)] {
    if (auto opened = open_in_browser(text); !opened) {
      spdlog::warn("could not open a link in the browser: {}", opened.error());
    }
  }).detach();
}

}  // namespace launcher::window
