// Any bytes as a URL, alone and against a fixed base: whatever parses serializes to a text that
// parses again to the very same URL (a serialization is a fixed point), and an internationalised
// host is never silently accepted.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/url.hpp"

namespace {

constexpr std::size_t longest_input = 4096;

[[noreturn]] void violated(const char* what, std::string_view text) {
  std::fprintf(stderr, "violation: %s: %.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

void check_stable(const launcher::net::Url& url) {
  auto again = launcher::net::parse_url(url.href());
  if (!again) violated("serialization does not parse", url.href());
  if (again->href() != url.href()) violated("serialization is not stable", url.href());
  if (again->host() != url.host() || again->port() != url.port() ||
      again->scheme() != url.scheme() || again->pathname() != url.pathname()) {
    violated("reparse changed a component", url.href());
  }
  if (url.host_kind() == launcher::net::HostKind::domain) {
    for (const char c : *url.host()) {
      if (static_cast<unsigned char>(c) >= 0x80 || (c >= 'A' && c <= 'Z')) {
        violated("domain is not lower-case ASCII", url.href());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > longest_input) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = launcher::net::parse_url(text)) check_stable(*url);
  static const auto base = *launcher::net::parse_url("https://u:p@cdn.example:8443/a/b/c?q#f");
  if (auto url = launcher::net::parse_url(text, base)) check_stable(*url);
  return 0;
}
