// URLs as browsers read them: the basic URL parser and serializer of the WHATWG URL Standard, for
// absolute texts and for texts resolved against a base (a redirect's Location).
//
// Fully supported: the special schemes http, https, ws, wss and ftp with ASCII domains, every IPv4
// form (decimal, octal, hexadecimal, fewer than four parts), IPv6 with an embedded IPv4 tail,
// percent-encoding, dot segments, backslashes, default ports. Other schemes (file:, mailto:, data:,
// any "scheme:") are parsed by the same rules so that whether they parse is right, but the core
// only ever looks at their scheme.
//
// Deliberately narrower than a browser: a domain that is not plain ASCII once percent-decoded, or
// with a label beginning "xn--" (an internationalised name), is answered as `unsupported_host`
// carrying the host as written, never converted. Callers decide what such a host means to them;
// none treats it as a parse failure silently.
//
// Pure functions over plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::net {

enum class HostKind : std::uint8_t {
  domain,  // lower-case ASCII name
  ipv4,    // dotted decimal
  ipv6,    // bracketed, compressed, lower-case hexadecimal
  opaque,  // the host of a non-special scheme, percent-encoded as written
  empty,   // "file:///x", "foo:///x"
};

class Url {
 public:
  // The serialization ("href"): the one text to pass on, log or compare.
  const std::string& href() const { return href_; }

  // Lower-case, without the ":".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp or file.
  bool is_special() const;

  // Percent-encoded; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  // The serialized host, absent for URLs without an authority ("mailto:x").
  const std::optional<std::string>& host() const { return host_; }
  HostKind host_kind() const { return host_kind_; }

  // The port as written, absent when not written or equal to the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, else the scheme's default (80 http/ws, 443 https/wss, 21 ftp).
  std::optional<std::uint16_t> port_or_default() const;

  // The serialized path ("/a/b", "" for an opaque path that is empty).
  std::string pathname() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The path segments as serialized, percent escapes kept; empty for an opaque path.
  const std::vector<std::string>& path_segments() const { return segments_; }

  // Without the "?" / "#"; absent when the text had none.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  void serialize();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::empty;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

struct UrlError {
  enum class Kind : std::uint8_t {
    invalid,           // the text is not a URL
    unsupported_host,  // a URL whose internationalised host this parser does not convert
  };
  Kind kind = Kind::invalid;
  std::string message;  // a short lower-case reason, e.g. "invalid port number"
  std::string host;     // unsupported_host: the host text as written in the input
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces are stripped and tabs and
// line breaks removed, as browsers do; text that is not UTF-8 is invalid.
std::expected<Url, UrlError> parse_url(std::string_view text);

// Parses `text` relative to `base` (absolute texts ignore the base).
std::expected<Url, UrlError> parse_url(std::string_view text, const Url& base);

}  // namespace launcher::net
