/*
 * Turns the host text of a URL into its kind and serialized form. parse_host routes by first byte
 * and scheme: a bracketed text goes to the IPv6 parser, a non-special host is checked for
 * forbidden bytes and percent-encoded as opaque, and a special host goes through parse_domain.
 * parse_domain percent-decodes, lower-cases and hands hosts whose last label is numeric to the
 * IPv4 parser. Only parse_domain produces the unsupported_host kind, and it carries the input
 * undecoded.
 */
#include "net/url_host.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "net/url_text.hpp"

namespace launcher::net::url_host {
namespace {

std::unexpected<UrlError> invalid(std::string message) {
  return std::unexpected(UrlError{UrlError::Kind::invalid, std::move(message), {}});
}

// Bytes no host may contain, opaque or not.
bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also forbid every C0 control, DEL and '%'. These are checked after percent-decoding, so
// "a%2Fb" decodes to "a/b" and fails.
bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Always returns at least one part, and empty parts are kept: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Values past 2^32 are all equally too large, so the count saturates there.
constexpr std::uint64_t ipv4_saturation = std::uint64_t{1} << 33;

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal; "0x" alone is zero.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part (as in "1..2") is not a number, but an empty rest after a prefix is zero.
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = url_text::hex_digit(c);
    // hex_digit accepts every hexadecimal digit, so this radix check is what rejects "8" in octal
    // or "a" in decimal.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // Clamping keeps value * radix from overflowing on long digit runs. Any clamped value later
    // fails the range checks of parse_ipv4.
    value = std::min(value * radix + digit, ipv4_saturation);
  }
  return value;
}

// Whether the last label (ignoring one trailing dot) reads as a number, which makes the whole host
// an IPv4 address or nothing.
bool ends_in_number(std::string_view domain) {
  // One trailing dot is dropped, so "1.2.3.4." still counts as numeric while "." alone does not.
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  // An all-digit label counts even when too large, so "foo.99999999999" goes to parse_ipv4 and
  // fails rather than becoming a domain. "com" fails ipv4_number and stays a domain.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<ParsedHost, UrlError> parse_ipv4(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return invalid("invalid IPv4 address");
    numbers.push_back(*number);
  }
  // Every part but the last must fit one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid("invalid IPv4 address");
  }
  const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= last_limit) return invalid("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!text.empty()) text += '.';
    text += std::to_string((address >> shift) & 0xff);
  }
  return ParsedHost{HostKind::ipv4, std::move(text)};
}

std::expected<ParsedHost, UrlError> parse_ipv6(std::string_view input) {
  // Pieces fill left to right, and compress records the piece index where "::" stood. The pieces
  // after it are moved to the end once parsing is done.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const auto fail = [] { return invalid("invalid IPv6 address"); };
  // A leading colon must begin "::", so ":1" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece takes at most four hexadecimal digits; a fifth is rejected below as an unexpected
    // byte.
    while (length < 4 && at(p) != -1 && url_text::hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(url_text::hex_digit(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dot means the digits just read begin an IPv4 tail. The pointer rewinds over them, and the
    // tail needs the last two pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int numbers_seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail();
          }
        }
        if (at(p) < '0' || at(p) > '9') return fail();
        while (at(p) >= '0' && at(p) <= '9') {
          const auto number = static_cast<unsigned>(at(p) - '0');
          // A leading zero followed by another digit fails: "01" is rejected, "0" accepted.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // For "1::2", 1 lands in piece 0, compress is 2 and 2 lands in piece 2. One swap moves it to
  // piece 7, giving 1:0:0:0:0:0:0:2. Without "::", all eight pieces must have been written.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means a single zero piece is never compressed, and the strict comparison keeps
  // the first of equal runs.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text = "[";
  // Once a run is written as "::", or as ":" after the previous piece's own colon, its zero pieces
  // are skipped. "1::" serializes as "[1::]".
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start == i) {
      text += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece_text;
    // Lower-case hexadecimal without leading zeros; a zero piece still writes "0".
    for (unsigned v = address[i]; v != 0 || piece_text.empty(); v >>= 4) {
      piece_text.insert(piece_text.begin(), digits[v & 0xf]);
    }
    text += piece_text;
    if (i != 7) text += ':';
  }
  text += ']';
  return ParsedHost{HostKind::ipv6, std::move(text)};
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

// The unsupported checks run on the decoded text before the forbidden-byte checks, so an "xn--"
// label or a non-ASCII byte is reported as unsupported with the host undecoded.
std::expected<ParsedHost, UrlError> parse_domain(std::string_view input) {
  std::string domain = url_text::percent_decode(input);
  const auto unsupported = [&] {
    return std::unexpected(UrlError{UrlError::Kind::unsupported_host,
                                    "international domain names are not supported",
                                    std::string(input)});
  };
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return unsupported();
  }
  for (const auto label : split_dots(domain)) {
    if (starts_with_ace_prefix(label)) return unsupported();
  }
  if (domain.empty()) return invalid("empty host");
  for (char& c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (forbidden_domain_byte(byte)) return invalid("invalid domain character");
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return ParsedHost{HostKind::domain, std::move(domain)};
}

}  // namespace

std::expected<ParsedHost, UrlError> parse_host(std::string_view input, bool special) {
  // A leading "[" means IPv6 for every scheme. A lone "[" fails the ']' check; the brackets are
  // stripped here and added back by parse_ipv6.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return invalid("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (const char c : input) {
      if (forbidden_host_byte(static_cast<unsigned char>(c))) {
        return invalid("invalid host character");
      }
    }
    // Escapes already written are kept as written; only controls and bytes at or above 0x7f get
    // escaped.
    return ParsedHost{input.empty() ? HostKind::empty : HostKind::opaque,
                      url_text::percent_encode(input, url_text::EncodeSet::c0_control)};
  }
  return parse_domain(input);
}

}  // namespace launcher::net::url_host
