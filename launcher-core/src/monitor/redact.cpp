/*
 * redact_line runs a line through a fixed chain of passes, and each pass sees the previous pass's
 * output. Each pass copies the text into a new string one UTF-8 character at a time and rewrites
 * only the spans it recognises. A line carrying staff material is replaced whole before any pass
 * runs. The address pass goes first, so a secret in a web address's query, such as "?token=abc",
 * is already gone when the key passes run. Masks keep one star per character of the value, and an
 * empty value becomes "[redacted]".
 */
#include "monitor/redact.hpp"

#include <array>

#include "catalog/staff_screen.hpp"
#include "monitor/char_classes.hpp"

namespace launcher::monitor {
namespace {

constexpr std::string_view staff_redacted = "[staff material redacted]";
constexpr std::string_view redacted = "[redacted]";
constexpr std::array<std::string_view, 11> secret_keys = {
    "token",   "secret",  "password",   "passwd",      "pwd",         "apikey",
    "api_key", "api-key", "sessionkey", "session_key", "credentials",
};

// Only the text side is lowered, so `word` must be given in lower-case ASCII, as every caller's
// is; a word that would run past the end never matches.
bool ascii_iequal_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool is_quote(char c) {
  return c == '"' || c == '\'';
}

bool is_address_char(char32_t c) {
  return is_letter_or_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
         c == ':';
}

bool is_address_terminator(char32_t c) {
  return c == '"' || c == '\'' || c == '<' || c == '>' || c == ')' || c == ']' || c == '}';
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const auto c = decode_char_at(text, at);
    if (!is_white_space(c.value)) break;
    at += c.length;
  }
  return at;
}

// The end of the run from `at` that stops before the first character meeting `stop`.
template <class Stop>
std::size_t run_end(std::string_view text, std::size_t at, Stop stop) {
  while (at < text.size()) {
    const auto c = decode_char_at(text, at);
    if (stop(c.value)) break;
    at += c.length;
  }
  return at;
}

void append_mask(std::string& out, std::string_view value) {
  if (value.empty()) {
    out += redacted;
  } else {
    out.append(char_count(value), '*');
  }
}

// Keeps the scheme and host (with port) of each web address: a user part becomes "[redacted]@",
// and the path, query and fragment are dropped.
std::string redact_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t scheme = 0;
    if (text.substr(at).starts_with("https://")) {
      scheme = 8;
    } else if (text.substr(at).starts_with("http://")) {
      scheme = 7;
    }
    if (scheme == 0) {
      const auto c = decode_char_at(text, at);
      out.append(text.substr(at, c.length));
      at += c.length;
      continue;
    }
    out.append(text.substr(at, scheme));
    at += scheme;
    const std::size_t authority_end = run_end(
        text, at, [](char32_t c) { return c == '/' || c == '?' || c == '#' || is_white_space(c); });
    const std::size_t at_sign = text.substr(at, authority_end - at).rfind('@');
    if (at_sign != std::string_view::npos) {
      out += redacted;
      out += '@';
      at += at_sign + 1;
    }
    const std::size_t host_end = run_end(text, at, [](char32_t c) { return !is_address_char(c); });
    out.append(text.substr(at, host_end - at));
    at = run_end(text, host_end,
                 [](char32_t c) { return is_white_space(c) || is_address_terminator(c); });
  }
  return out;
}

std::string redact_bearer_tokens(std::string_view text) {
  // "bearer " is matched in any case and needs one space after it; the token runs to the next
  // whitespace, so "Bearer ab.c1" becomes "Bearer *****". A second space right after the word
  // leaves an empty token, which is written as "[redacted]".
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    if (!ascii_iequal_at(text, at, "bearer ")) {
      const auto c = decode_char_at(text, at);
      out.append(text.substr(at, c.length));
      at += c.length;
      continue;
    }
    out.append(text.substr(at, 7));
    at += 7;
    const std::size_t end = run_end(text, at, is_white_space);
    append_mask(out, text.substr(at, end - at));
    at = end;
  }
  return out;
}

// After an optional quote and optional whitespace, a ':' or '=': the position after it, or npos.
std::size_t separator_end(std::string_view text, std::size_t at) {
  // The optional quote is the closing quote of a quoted key, so both `"token": x` and `token = x`
  // reach the separator.
  at = skip_white_space(text, at);
  if (at < text.size() && is_quote(text[at])) at = skip_white_space(text, at + 1);
  if (at < text.size() && (text[at] == ':' || text[at] == '=')) return at + 1;
  return std::string_view::npos;
}

bool key_may_start(std::string_view out) {
  // A key directly after a letter or digit is part of a longer word and is left alone: "xtoken=1"
  // is kept as it is.
  return out.empty() || !is_letter_or_digit(last_char(out).value);
}

// "Authorization" values: the scheme word stays, the credential after it is masked; a value of
// one word is masked whole.
std::string redact_authorization(std::string_view text) {
  constexpr std::string_view key = "authorization";
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t value_start = std::string_view::npos;
    if (ascii_iequal_at(text, at, key) && key_may_start(out)) {
      if (const auto sep = separator_end(text, at + key.size()); sep != std::string_view::npos) {
        value_start = skip_white_space(text, sep);
      }
    }
    if (value_start == std::string_view::npos) {
      const auto c = decode_char_at(text, at);
      out.append(text.substr(at, c.length));
      at += c.length;
      continue;
    }
    char quote = 0;
    if (value_start < text.size() && is_quote(text[value_start])) quote = text[value_start++];
    out.append(text.substr(at, value_start - at));
    at = value_start;
    // In a quoted value the closing quote also ends a word, and the quote is then copied as
    // ordinary text by the main loop.
    auto stop = [quote](char32_t c) {
      return is_white_space(c) || (quote && c == static_cast<char32_t>(quote));
    };
    const std::size_t first_end = run_end(text, at, stop);
    const std::size_t second_start = skip_white_space(text, first_end);
    const std::size_t second_end = run_end(text, second_start, stop);
    // One word is masked whole, so "Authorization: abc" gives "Authorization: ***". With two words
    // the scheme stays and the second is masked, so "Authorization: Basic dXNl" gives
    // "Authorization: Basic ****". Anything after the second word is left to the main loop.
    if (second_end == second_start) {
      out.append(char_count(text.substr(at, first_end - at)), '*');
      at = first_end;
    } else {
      out.append(text.substr(at, second_start - at));
      out.append(char_count(text.substr(second_start, second_end - second_start)), '*');
      at = second_end;
    }
  }
  return out;
}

std::string redact_key(std::string_view text, std::string_view key) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t value_start = std::string_view::npos;
    // The key must be followed by at least one more character before a separator is looked for.
    if (at + key.size() < text.size() && ascii_iequal_at(text, at, key) && key_may_start(out)) {
      if (const auto sep = separator_end(text, at + key.size()); sep != std::string_view::npos) {
        value_start = skip_white_space(text, sep);
      }
    }
    if (value_start == std::string_view::npos) {
      const auto c = decode_char_at(text, at);
      out.append(text.substr(at, c.length));
      at += c.length;
      continue;
    }
    char quote = 0;
    if (value_start < text.size() && is_quote(text[value_start])) quote = text[value_start++];
    out.append(text.substr(at, value_start - at));
    std::size_t value_end;
    // A quoted value runs to the same quote again, or to the line's end if it is never closed, so
    // it may hold spaces. An unquoted value stops at whitespace, ',' or ';', so "token=ab12;x"
    // gives "token=****;x".
    if (quote) {
      value_end = text.find(quote, value_start);
      if (value_end == std::string_view::npos) value_end = text.size();
    } else {
      value_end = run_end(text, value_start,
                          [](char32_t c) { return is_white_space(c) || c == ',' || c == ';'; });
    }
    append_mask(out, text.substr(value_start, value_end - value_start));
    at = value_end;
  }
  return out;
}

}  // namespace

std::string redact_line(std::string_view line) {
  if (catalog::carries_staff_material(line)) return std::string(staff_redacted);
  std::string text = redact_addresses(line);
  text = redact_bearer_tokens(text);
  text = redact_authorization(text);
  for (const auto key : secret_keys) text = redact_key(text, key);
  return text;
}

}  // namespace launcher::monitor
