/*
 * Parses URL text into a Url with a state machine that reads one byte at a time. parse_url first
 * trims C0 controls and spaces from the ends and drops tabs and line breaks. UrlParser then moves
 * through states that gather bytes in a shared buffer and write the scheme, credentials, host,
 * port, path segments or opaque path, query and fragment into the Url. When the text is relative,
 * it copies parts from a base URL. States may re-read the current byte or move the cursor back.
 * When the input is used up, serialize builds the text form from the parts.
 */
#include "net/url.hpp"

#include <array>
#include <utility>

#include "codec/utf8.hpp"
#include "net/url_host.hpp"
#include "net/url_text.hpp"

namespace launcher::net {
namespace {

using url_text::EncodeSet;

// Below every byte value, since at() returns bytes as unsigned char, 0 to 255.
constexpr int end_of_input = -1;

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> special_schemes{{
    {"ftp", 21},
    {"file", std::nullopt},
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const auto& s : special_schemes) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
char to_lower(int c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Percent-encoded dots count in any letter case, so a segment "%2E" is treated as "." and ".%2e"
// as "..".
bool single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// A letter followed by ':' or '|', as in "C:" or "c|".
bool drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(std::string_view s) {
  return drive_letter(s) && s[1] == ':';
}
// True for "C:" and "C:/x", false for "C:x": the drive letter must end the text or be followed by
// a separator.
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

std::unexpected<UrlError> invalid(std::string message) {
  return std::unexpected(UrlError{UrlError::Kind::invalid, std::move(message), {}});
}

// Browsers strip C0 controls and spaces around the text and drop tabs and line breaks anywhere.
std::string preprocess(std::string_view text) {
  // Bytes up to 0x20 are the C0 controls and space; bytes of 0x80 and above are kept, so UTF-8
  // text passes through intact.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// The state machine of the basic URL parser, one byte at a time (UTF-8 is checked up front, and
// every non-ASCII byte is escaped alike, so code points need no decoding).
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Each turn calls step for the byte at p_, then advances. A state that asks to re-read has p_
  // stepped back first, so the increment returns to the same byte. The loop ends only after a step
  // at the position equal to the input size, where c() is end_of_input. Example: "a" with no base
  // goes to the scheme state, the end of input restarts reading at -1, and no_scheme fails for
  // lack of a base.
  std::expected<Url, UrlError> run() {
    if (!codec::is_valid_utf8(input_)) return invalid("URL is not valid UTF-8");
    State state = State::scheme_start;
    for (p_ = 0;; ++p_) {
      auto next = step(state);
      if (!next) return std::unexpected(std::move(next.error()));
      state = *next;
      if (reconsume_) {
        reconsume_ = false;
        --p_;
        continue;
      }
      // p_ may be -1 after a scheme restart, so it is checked before the cast.
      if (p_ >= 0 && static_cast<std::size_t>(p_) >= input_.size()) break;
    }
    url_.serialize();
    return std::move(url_);
  }

 private:
  enum class State : std::uint8_t {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
  };

  int c() const { return at(p_); }
  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<std::size_t>(i)])
               : end_of_input;
  }
  std::string_view remaining() const {
    const auto from = static_cast<std::size_t>(p_ + 1);
    return from < input_.size() ? std::string_view(input_).substr(from) : std::string_view();
  }
  std::string_view rest_from_pointer() const {
    const auto from = static_cast<std::size_t>(p_);
    return from < input_.size() ? std::string_view(input_).substr(from) : std::string_view();
  }
  // Looks the scheme up on each call, since the scheme is set partway through the parse.
  bool special() const { return find_special(url_.scheme_) != nullptr; }
  bool special_backslash() const { return special() && c() == '\\'; }
  // Re-reads the current byte in the next state.
  State again(State next) {
    reconsume_ = true;
    return next;
  }

  // "//" starts an authority; anything else is read again in `otherwise`.
  State past_double_slash_or(State otherwise) {
    if (c() == '/' && !remaining().empty() && remaining().front() == '/') {
      ++p_;
      return State::special_authority_ignore_slashes;
    }
    return again(otherwise);
  }

  State start_query() {
    url_.query_ = std::string();
    return State::query;
  }
  State start_fragment() {
    url_.fragment_ = std::string();
    return State::fragment;
  }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.port_ = base_->port_;
  }

  // A file URL whose only segment is a drive letter such as "C:" keeps it, so ".." cannot climb
  // above the drive.
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }

  // The host text and kind come from parse_host, whose rules depend on whether the scheme is
  // special; its error is passed on unchanged.
  std::expected<void, UrlError> set_host(std::string_view text) {
    auto host = url_host::parse_host(text, special());
    if (!host) return std::unexpected(std::move(host.error()));
    url_.host_ = std::move(host->text);
    url_.host_kind_ = host->kind;
    return {};
  }

  std::expected<State, UrlError> step(State state) {
    switch (state) {
      case State::scheme_start:
        if (is_alpha(c())) {
          buffer_ += to_lower(c());
          return State::scheme;
        }
        return again(State::no_scheme);

      case State::scheme:
        if (is_alpha(c()) || is_digit(c()) || c() == '+' || c() == '-' || c() == '.') {
          buffer_ += to_lower(c());
          return State::scheme;
        }
        if (c() == ':') {
          // The scheme ends only at ':'. Separate branches handle file, a special scheme equal to
          // the base's, other special schemes, and a non-special scheme followed by '/'. Anything
          // else gets an opaque path, as in "mailto:x".
          url_.scheme_ = std::exchange(buffer_, {});
          if (url_.scheme_ == "file") return State::file;
          if (special() && base_ && base_->scheme_ == url_.scheme_) {
            return State::special_relative_or_authority;
          }
          if (special()) return State::special_authority_slashes;
          if (!remaining().empty() && remaining().front() == '/') {
            ++p_;
            return State::path_or_authority;
          }
          url_.opaque_path_ = std::string();
          return State::opaque_path;
        }
        // Not a scheme after all: start over reading the whole text as relative.
        buffer_.clear();
        // With p_ at -1, the loop's increment restarts at byte 0 in no_scheme, so "a/b" is read
        // again as a relative reference.
        p_ = -1;
        return State::no_scheme;

      case State::no_scheme:
        if (!base_) return invalid("relative URL without a base");
        // A base with an opaque path admits only a fragment: "#x" against "mailto:a" gives
        // "mailto:a#x".
        if (base_->opaque_path_) {
          if (c() != '#') return invalid("relative URL with a base that cannot be a base");
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = base_->opaque_path_;
          url_.query_ = base_->query_;
          url_.fragment_ = std::string();
          return State::fragment;
        }
        return again(base_->scheme_ == "file" ? State::file : State::relative);

      case State::special_relative_or_authority:
        return past_double_slash_or(State::relative);

      case State::path_or_authority:
        if (c() == '/') return State::authority;
        return again(State::path);

      case State::relative:
        url_.scheme_ = base_->scheme_;
        if (c() == '/' || special_backslash()) return State::relative_slash;
        copy_authority_from_base();
        url_.segments_ = base_->segments_;
        url_.query_ = base_->query_;
        if (c() == '?') return start_query();
        if (c() == '#') return start_fragment();
        if (c() != end_of_input) {
          url_.query_.reset();
          shorten_path();
          return again(State::path);
        }
        return State::relative;

      case State::relative_slash:
        if (special() && (c() == '/' || c() == '\\'))
          return State::special_authority_ignore_slashes;
        if (c() == '/') return State::authority;
        // A single slash keeps the base's host and replaces its path; "//h2/x" goes through the
        // authority states instead.
        copy_authority_from_base();
        return again(State::path);

      case State::special_authority_slashes:
        return past_double_slash_or(State::special_authority_ignore_slashes);

      case State::special_authority_ignore_slashes:
        if (c() != '/' && c() != '\\') return again(State::authority);
        return State::special_authority_ignore_slashes;

      case State::authority:
        if (c() == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (const char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            url_text::append_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                     static_cast<unsigned char>(b), EncodeSet::userinfo);
          }
          buffer_.clear();
          return State::authority;
        }
        if (c() == end_of_input || c() == '/' || c() == '?' || c() == '#' || special_backslash()) {
          if (at_sign_seen_ && buffer_.empty()) return invalid("credentials without a host");
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          return State::host;
        }
        buffer_ += static_cast<char>(c());
        return State::authority;

      case State::host:
        if (c() == ':' && !inside_brackets_) {
          if (buffer_.empty()) return invalid("empty host");
          if (auto set = set_host(buffer_); !set) return std::unexpected(std::move(set.error()));
          buffer_.clear();
          return State::port;
        }
        if (c() == end_of_input || c() == '/' || c() == '?' || c() == '#' || special_backslash()) {
          // Only special schemes insist on a host here; a non-special scheme hands an empty host
          // to set_host.
          if (special() && buffer_.empty()) return invalid("empty host");
          if (auto set = set_host(buffer_); !set) return std::unexpected(std::move(set.error()));
          buffer_.clear();
          return again(State::path_start);
        }
        if (c() == '[') inside_brackets_ = true;
        if (c() == ']') inside_brackets_ = false;
        buffer_ += static_cast<char>(c());
        return State::host;

      case State::port:
        if (is_digit(c())) {
          buffer_ += static_cast<char>(c());
          return State::port;
        }
        if (c() == end_of_input || c() == '/' || c() == '?' || c() == '#' || special_backslash()) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (const char d : buffer_) {
              // Checked after each digit, so a long run of digits cannot wrap: "99999" fails on
              // its fifth digit, while "00080" gives 80.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return invalid("invalid port number");
            }
            const auto* scheme = find_special(url_.scheme_);
            if (scheme && scheme->default_port == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
          }
          return again(State::path_start);
        }
        return invalid("invalid port number");

      case State::file:
        url_.scheme_ = "file";
        url_.host_ = std::string();
        url_.host_kind_ = HostKind::empty;
        if (c() == '/' || c() == '\\') return State::file_slash;
        // Without a slash, a file base supplies the host, path and query; a reference that starts
        // with a drive letter replaces the base's path instead of trimming its last segment.
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c() == '?') return start_query();
          if (c() == '#') return start_fragment();
          if (c() != end_of_input) {
            url_.query_.reset();
            if (!starts_with_drive_letter(rest_from_pointer())) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            return again(State::path);
          }
          return State::file;
        }
        return again(State::path);

      case State::file_slash:
        if (c() == '/' || c() == '\\') return State::file_host;
        if (base_ && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.host_kind_ = base_->host_kind_;
          if (!starts_with_drive_letter(rest_from_pointer()) && !base_->segments_.empty() &&
              normalized_drive_letter(base_->segments_[0])) {
            url_.segments_.push_back(base_->segments_[0]);
          }
        }
        return again(State::path);

      case State::file_host:
        if (c() == end_of_input || c() == '/' || c() == '\\' || c() == '?' || c() == '#') {
          // A drive letter where the host would be ("file://C:/x") is the path's first segment.
          if (drive_letter(buffer_)) return again(State::path);
          if (buffer_.empty()) {
            url_.host_ = std::string();
            url_.host_kind_ = HostKind::empty;
            return again(State::path_start);
          }
          if (auto set = set_host(buffer_); !set) return std::unexpected(std::move(set.error()));
          if (url_.host_ == "localhost") {
            url_.host_ = std::string();
            url_.host_kind_ = HostKind::empty;
          }
          buffer_.clear();
          return again(State::path_start);
        }
        buffer_ += static_cast<char>(c());
        return State::file_host;

      case State::path_start:
        // Special schemes swallow one leading '/' or backslash before the first segment; the other
        // cases re-read the byte in the path state.
        if (special()) {
          if (c() != '/' && c() != '\\') return again(State::path);
          return State::path;
        }
        if (c() == '?') return start_query();
        if (c() == '#') return start_fragment();
        if (c() != end_of_input) {
          if (c() != '/') return again(State::path);
          return State::path;
        }
        return State::path_start;

      case State::path:
        if (c() == end_of_input || c() == '/' || special_backslash() || c() == '?' || c() == '#') {
          const bool slash = c() == '/' || special_backslash();
          if (double_dot(buffer_)) {
            shorten_path();
            if (!slash) url_.segments_.emplace_back();
          } else if (single_dot(buffer_) && !slash) {
            url_.segments_.emplace_back();
          } else if (!single_dot(buffer_)) {
            if (url_.scheme_ == "file" && url_.segments_.empty() && drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            url_.segments_.push_back(buffer_);
          }
          buffer_.clear();
          if (c() == '?') return start_query();
          if (c() == '#') return start_fragment();
          return State::path;
        }
        url_text::append_encoded(buffer_, static_cast<unsigned char>(c()), EncodeSet::path);
        return State::path;

      case State::opaque_path:
        if (c() == '?') return start_query();
        if (c() == '#') return start_fragment();
        if (c() != end_of_input) {
          url_text::append_encoded(*url_.opaque_path_, static_cast<unsigned char>(c()),
                                   EncodeSet::c0_control);
        }
        return State::opaque_path;

      case State::query:
        // The query is buffered raw and encoded in one piece when '#' or the end arrives; special
        // schemes use their own encode set.
        if (c() == '#' || c() == end_of_input) {
          *url_.query_ += url_text::percent_encode(
              buffer_, special() ? EncodeSet::special_query : EncodeSet::query);
          buffer_.clear();
          if (c() == '#') return start_fragment();
          return State::query;
        }
        buffer_ += static_cast<char>(c());
        return State::query;

      case State::fragment:
        if (c() != end_of_input) {
          url_text::append_encoded(*url_.fragment_, static_cast<unsigned char>(c()),
                                   EncodeSet::fragment);
        }
        return State::fragment;
    }
    return invalid("unreachable parser state");
  }

  std::string input_;
  const Url* base_;
  Url url_;
  std::string buffer_;
  // Signed, because the cursor can be -1 after a scheme restart and moves back on rewinds.
  std::ptrdiff_t p_ = 0;
  bool reconsume_ = false;
  // These flags hold across states within one parse: whether an '@' or a password ':' has been
  // seen, and whether the host scan is inside brackets.
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

bool Url::is_special() const {
  return find_special(scheme_) != nullptr;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  const auto* scheme = find_special(scheme_);
  return scheme ? scheme->default_port : std::nullopt;
}

// Each segment is preceded by '/', so the segments [a, ""] read "/a/", and no segments read as an
// empty string.
std::string Url::pathname() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

void Url::serialize() {
  href_ = scheme_ + ':';
  if (host_) {
    href_ += "//";
    if (has_credentials()) {
      href_ += username_;
      if (!password_.empty()) href_ += ':' + password_;
      href_ += '@';
    }
    href_ += *host_;
    if (port_) href_ += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Keeps "//" at the start of a path from reading back as an authority.
    href_ += "/.";
  }
  href_ += pathname();
  if (query_) href_ += '?' + *query_;
  if (fragment_) href_ += '#' + *fragment_;
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
  return UrlParser(preprocess(text), nullptr).run();
}

// Relative text such as "../x" resolves only through this overload; the one above fails it with
// "relative URL without a base".
std::expected<Url, UrlError> parse_url(std::string_view text, const Url& base) {
  return UrlParser(preprocess(text), &base).run();
}

}  // namespace launcher::net
