// The host part of a URL: domains, IPv4 in all its written forms, bracketed IPv6 and the opaque
// hosts of non-special schemes, each turned into its serialized text. Used by the URL parser only.
// Pure; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "net/url.hpp"

namespace launcher::net::url_host {

struct ParsedHost {
  HostKind kind;
  std::string text;  // serialized
};

// `special` selects the domain rules of http(s), ws(s), ftp and file; otherwise the host is opaque.
// `input` is the host as it stands in the URL (percent escapes undecoded, never empty when
// special).
std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool special);

}  // namespace launcher::net::url_host
