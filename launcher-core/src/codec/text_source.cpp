/*
 * Reads JSON text piece by piece for the record readers. It keeps a byte index into the text, a
 * depth budget, and a stack of first-item flags, one per open container. A reader peeks the next
 * token kind and then calls the matching read function, or it enters an object or array, loops
 * over next_key and key_colon or next_element, and calls the matching leave function. A value the
 * reader does not want is stepped over by skip_value, or kept as a Tree by buffer_value so it can
 * be read later. Failures carry the line and column where they were found.
 */
#include "codec/text_source.hpp"

#include <locale.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <unordered_set>

#include "codec/messages.hpp"
#include "codec/tree_source.hpp"
#include "codec/utf8.hpp"
#include "text/utf8_char.hpp"

namespace launcher::codec {
namespace {

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal text to double independent of the process locale (the window process sets one).
double parse_double(const std::string& literal) {
  // The C locale is created once, on the first call, and kept for the life of the process, so
  // strtod_l always reads '.' as the decimal point. The literal was already checked by
  // parse_number, so the end pointer is not needed.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(literal.c_str(), nullptr, c_locale);
}

}  // namespace

std::string ReadError::text() const {
  if (!position) return message;
  return message + " at line " + std::to_string(position->line) + " column " +
         std::to_string(position->column);
}

Position TextSource::position_of(std::size_t index) const {
  Position p;
  const auto before = text_.substr(0, index);
  p.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_newline = before.rfind('\n');
  p.column = last_newline == std::string_view::npos ? index : index - (last_newline + 1);
  return p;
}

std::unexpected<ReadError> TextSource::fail_here(std::string_view message,
                                                 ReadCategory category) const {
  return std::unexpected(ReadError{std::string(message), position_of(index_), category});
}

// A failure about the byte not yet consumed is placed on that byte.
std::unexpected<ReadError> TextSource::fail_peek(std::string_view message,
                                                 ReadCategory category) const {
  // The position is index_+1, just past the byte under inspection, clamped to the end of the text.
  // For example, at the 'x' in "[x]" the index is 1, and the failure reports column 2.
  return std::unexpected(
      ReadError{std::string(message), position_of(std::min(text_.size(), index_ + 1)), category});
}

std::unexpected<ReadError> TextSource::fail_eof_here(std::string_view message) const {
  return fail_here(message, ReadCategory::end_of_input);
}

std::unexpected<ReadError> TextSource::fail_eof_peek(std::string_view message) const {
  return fail_peek(message, ReadCategory::end_of_input);
}

ReadError TextSource::error(std::string message) const {
  return ReadError{std::move(message), position_of(index_), ReadCategory::data};
}

ReadError TextSource::peek_error(std::string message) const {
  return ReadError{std::move(message), position_of(std::min(text_.size(), index_ + 1)),
                   ReadCategory::syntax};
}

ReadError TextSource::not_a_variant_name() const {
  return peek_error(std::string(msg::expected_value));
}

// Gives a position to a failure that has none, such as a data failure raised through fail() inside
// a reader, using where reading stands now. A failure that already has a position keeps it.
void TextSource::fix(ReadError& error) const {
  if (!error.position) error.position = position_of(index_);
}

// Only the four JSON whitespace bytes are skipped. The first other byte is returned without being
// consumed, and nullopt means the text ended.
std::optional<unsigned char> TextSource::skip_whitespace() {
  while (index_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    ++index_;
  }
  return std::nullopt;
}

// The token kind is chosen from its first byte alone, and that byte is not consumed. Checking the
// rest is left to the read function, so "nx" peeks as null and then fails inside read_null.
ReadResult<Token> TextSource::peek() {
  const auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_value);
  switch (*c) {
    case 'n':
      return Token::null;
    case 't':
    case 'f':
      return Token::boolean;
    case '"':
      return Token::string;
    case '[':
      return Token::array;
    case '{':
      return Token::object;
    default:
      if (*c == '-' || is_digit(*c)) return Token::number;
      return fail_peek(msg::expected_value);
  }
}

// Each expected byte is consumed before it is compared, so "nul!" fails with expected ident placed
// just after the '!'.
ReadResult<void> TextSource::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return fail_eof_here(msg::eof_value);
    if (text_[index_++] != expected) return fail_here(msg::expected_ident);
  }
  return {};
}

ReadResult<void> TextSource::read_null() {
  ++index_;  // 'n'
  return parse_ident("ull");
}

ReadResult<bool> TextSource::read_bool() {
  // Relies on peek having seen 't' or 'f', so any first byte other than 't' is read as the start
  // of false.
  if (text_[index_++] == 't') {
    if (auto r = parse_ident("rue"); !r) return std::unexpected(r.error());
    return true;
  }
  if (auto r = parse_ident("alse"); !r) return std::unexpected(r.error());
  return false;
}

ReadResult<Number> TextSource::read_number() {
  return parse_number();
}

// Follows the JSON number grammar: an optional minus, then a single 0 or a digit run without a
// leading zero, then an optional fraction with at least one digit, then an optional exponent with
// an optional sign and at least one digit. Integer digits are gathered into a uint64 until they
// would overflow.
ReadResult<Number> TextSource::parse_number() {
  const std::size_t start = index_;
  bool negative = false;
  if (text_[index_] == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return fail_eof_here(msg::eof_value);
  const auto first = static_cast<unsigned char>(text_[index_++]);
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero followed by another digit, as in "01", fails with invalid number, placed just
    // past the second digit.
    if (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      return fail_peek(msg::invalid_number);
    }
  } else if (is_digit(first)) {
    significand = first - '0';
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      const std::uint64_t digit = static_cast<unsigned char>(text_[index_]) - '0';
      // 18446744073709551615 still fits. For 18446744073709551616, the last step has significand
      // 1844674407370955161 and digit 6, which is greater than (UINT64_MAX - 6) / 10 =
      // 1844674407370955160, so overflow is set and later digits are only stepped over.
      if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
  } else {
    // peek sends only '-' or a digit here, so this branch is reached by a minus with no digit
    // after it, as in "-x".
    return fail_here(msg::invalid_number);
  }

  // An integer too large for 64 bits is parsed as a double, so 18446744073709551616 becomes
  // 1.8446744073709552e19.
  bool is_float = overflow;
  if (index_ < text_.size() && text_[index_] == '.') {
    is_float = true;
    ++index_;
    bool digits = false;
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
      ++index_;
      digits = true;
    }
    if (!digits) {
      if (index_ < text_.size()) return fail_peek(msg::invalid_number);
      return fail_eof_peek(msg::eof_value);
    }
  }
  if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
    is_float = true;
    ++index_;
    if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) ++index_;
    const bool digit = index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]));
    // The byte after the 'e' (and after its sign, if any) is consumed even when it is not a digit,
    // so the failure lands just past it. At the end of the text the index is clamped back, so "1e"
    // fails with invalid number at column 2 rather than with an end-of-input failure.
    ++index_;
    if (!digit) {
      index_ = std::min(index_, text_.size());
      return fail_here(msg::invalid_number);
    }
    while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
  }

  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::unsigned_int;
      n.u = significand;
      return n;
    }
    // -0 and magnitudes beyond the signed range are floating point, as the peers classify them.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.kind = Number::Kind::signed_int;
      n.i = static_cast<std::int64_t>(0 - significand);
      return n;
    }
  }
  n.kind = Number::Kind::floating;
  n.f = parse_double(std::string(text_.substr(start, index_ - start)));
  // A literal beyond the range of a double, such as 1e400, reads as infinity and fails. One too
  // small, such as 1e-400, reads as zero and is accepted.
  if (std::isinf(n.f)) return fail_here(msg::number_out_of_range);
  return n;
}

ReadResult<std::uint32_t> TextSource::decode_hex_escape() {
  // All four hex digits must be present. With fewer left, the index moves to the end of the text
  // and the failure is end of string. Each digit is consumed before it is checked, so a bad digit
  // is reported just past it.
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return fail_eof_here(msg::eof_string);
  }
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = hex_value(static_cast<unsigned char>(text_[index_++]));
    if (v < 0) return fail_here(msg::invalid_escape);
    n = n * 16 + static_cast<std::uint32_t>(v);
  }
  return n;
}

// Each run of plain bytes is copied at once, and the run stops at a quote, a backslash or a
// control byte. Each run is checked as UTF-8 on its own, and each escape is replaced by the bytes
// it stands for.
ReadResult<void> TextSource::parse_string_into(std::string& out) {
  // Positioned after the opening quote.
  while (true) {
    const std::size_t run_start = index_;
    while (index_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    const auto run = text_.substr(run_start, index_ - run_start);
    if (index_ >= text_.size()) return fail_eof_here(msg::eof_string);
    if (!is_valid_utf8(run)) {
      // Report it where the string ends, as a whole-string check would.
      while (index_ < text_.size() && text_[index_] != '"') ++index_;
      index_ = std::min(index_ + 1, text_.size());
      return fail_here(msg::invalid_unicode);
    }
    out.append(run);
    const auto c = static_cast<unsigned char>(text_[index_++]);
    if (c == '"') return {};
    // Only a byte below 0x20 can reach this point, since a run stops at nothing else.
    if (c != '\\') return fail_here(msg::control_character);
    if (index_ >= text_.size()) return fail_eof_here(msg::eof_string);
    const auto e = static_cast<unsigned char>(text_[index_++]);
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto first = decode_hex_escape();
        if (!first) return std::unexpected(first.error());
        std::uint32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(msg::lone_leading_surrogate);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (index_ >= text_.size()) return fail_eof_here(msg::eof_string);
          if (text_[index_++] != '\\') return fail_here(msg::unexpected_end_of_hex);
          if (index_ >= text_.size()) return fail_eof_here(msg::eof_string);
          if (text_[index_++] != 'u') return fail_here(msg::unexpected_end_of_hex);
          auto second = decode_hex_escape();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) return fail_here(msg::lone_leading_surrogate);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default:
        return fail_here(msg::invalid_escape);
    }
  }
}

ReadResult<std::string> TextSource::read_string() {
  ++index_;  // opening quote
  std::string out;
  if (auto r = parse_string_into(out); !r) return std::unexpected(r.error());
  return out;
}

// Consumes the scalar value it found in order to describe it, for example "invalid type: integer
// `5`, expected a string", with the position placed after that value. Arrays and objects are not
// consumed and are described only as sequence or map. If the value itself is malformed, that
// syntax failure is returned instead.
ReadError TextSource::invalid_type(std::string_view expected) {
  auto token = peek();
  if (!token) return token.error();
  std::string found;
  switch (*token) {
    case Token::null: {
      if (auto r = read_null(); !r) return r.error();
      found = msg::describe_null;
      break;
    }
    case Token::boolean: {
      auto b = read_bool();
      if (!b) return b.error();
      found = msg::describe_bool(*b);
      break;
    }
    case Token::number: {
      auto n = parse_number();
      if (!n) return n.error();
      found = n->kind == Number::Kind::unsigned_int ? msg::describe_unsigned(n->u)
              : n->kind == Number::Kind::signed_int ? msg::describe_signed(n->i)
                                                    : msg::describe_float(n->f);
      break;
    }
    case Token::string: {
      auto s = read_string();
      if (!s) return s.error();
      found = msg::describe_string(*s);
      break;
    }
    case Token::array:
      found = msg::describe_sequence;
      break;
    case Token::object:
      found = msg::describe_map;
      break;
  }
  return error(msg::invalid_type(found, expected));
}

// Each open container spends one unit of remaining_depth_, and reaching zero fails with recursion
// limit. The leave functions give the unit back.
ReadResult<void> TextSource::take_depth() {
  if (--remaining_depth_ == 0) return fail_peek(msg::recursion_limit);
  return {};
}

ReadResult<void> TextSource::enter_object() {
  if (auto r = take_depth(); !r) return r;
  ++index_;
  first_.push_back(true);
  return {};
}

// At the closing brace this returns nullopt without consuming it; leave_object consumes it. The
// first key needs no comma and each later key needs one. A comma directly before } is reported as
// a trailing comma, and a comma before the first key fails as key must be string.
ReadResult<std::optional<std::string>> TextSource::next_key() {
  auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_object);
  if (*c == '}') return std::optional<std::string>{};
  if (first_.back()) {
    first_.back() = false;
  } else if (*c == ',') {
    ++index_;
    c = skip_whitespace();
  } else {
    return fail_peek(msg::expected_object_comma_or_end);
  }
  if (!c) return fail_eof_peek(msg::eof_value);
  if (*c == '"') {
    auto key = read_string();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  if (*c == '}') return fail_peek(msg::trailing_comma);
  return fail_peek(msg::key_must_be_string);
}

ReadResult<void> TextSource::key_colon() {
  const auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_object);
  if (*c != ':') return fail_peek(msg::expected_colon);
  ++index_;
  return {};
}

// This gives back the depth unit and drops the container's flag before checking the brace. Callers
// also call it after a member has failed, so the stacks stay balanced; in that case they return
// the member's failure and ignore this one.
ReadResult<void> TextSource::leave_object() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  const auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_object);
  if (*c == '}') {
    ++index_;
    return {};
  }
  if (*c == ',') return fail_peek(msg::trailing_comma);
  return fail_peek(msg::trailing_characters);
}

// Like leave_object, but for an object that should end after one member. Anything other than }
// fails with expected value, placed at that byte.
ReadResult<void> TextSource::close_single_member() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  const auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_object);
  if (*c != '}') return fail_here(msg::expected_value);
  ++index_;
  return {};
}

ReadResult<void> TextSource::enter_array() {
  if (auto r = take_depth(); !r) return r;
  ++index_;
  first_.push_back(true);
  return {};
}

// At ] this returns false without consuming it. The first element needs no comma. Each later
// element needs a comma, which is consumed, and a ] after that comma is a trailing comma.
ReadResult<bool> TextSource::next_element() {
  auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_list);
  if (*c == ']') return false;
  if (first_.back()) {
    first_.back() = false;
    return true;
  }
  if (*c != ',') return fail_peek(msg::expected_list_comma_or_end);
  ++index_;
  c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_value);
  if (*c == ']') return fail_peek(msg::trailing_comma);
  return true;
}

// When a caller stops before the array ends, the next byte is a comma. Reading ["Io","x",1] as a
// two-element array fails here with trailing characters, and a comma followed by ] fails as a
// trailing comma instead.
ReadResult<void> TextSource::leave_array() {
  ++remaining_depth_;
  if (!first_.empty()) first_.pop_back();
  const auto c = skip_whitespace();
  if (!c) return fail_eof_peek(msg::eof_list);
  if (*c == ']') {
    ++index_;
    return {};
  }
  if (*c == ',') {
    ++index_;
    if (skip_whitespace() == ']') return fail_peek(msg::trailing_comma);
  }
  return fail_peek(msg::trailing_characters);
}

// A stack of open bracket kinds replaces recursion, and the depth budget is not used. After each
// scalar or opening bracket, the inner loop closes any containers that end there, then consumes a
// comma or lets the first item follow. Inside an object it then reads the next key and its colon.
// A trailing comma such as [1,] fails with expected value.
ReadResult<void> TextSource::skip_value() {
  // Iterative, so that a deeply nested value that nobody reads cannot exhaust the stack.
  std::vector<char> open;
  std::string scratch;
  while (true) {
    auto c = skip_whitespace();
    if (!c) return fail_eof_peek(msg::eof_value);
    bool opened = false;
    switch (*c) {
      case 'n':
        ++index_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
      case 'f':
        if (auto r = read_bool(); !r) return std::unexpected(r.error());
        break;
      case '"':
        ++index_;
        scratch.clear();
        if (auto r = parse_string_into(scratch); !r) return r;
        break;
      case '[':
      case '{':
        open.push_back(static_cast<char>(*c));
        ++index_;
        opened = true;
        break;
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto r = parse_number(); !r) return std::unexpected(r.error());
          break;
        }
        return fail_peek(msg::expected_value);
    }
    // After a value (or an opening bracket): close what ends here, then expect the next value.
    bool accept_comma = !opened;
    while (true) {
      if (open.empty()) return {};
      const char frame = open.back();
      c = skip_whitespace();
      if (!c) return fail_eof_peek(frame == '[' ? msg::eof_list : msg::eof_object);
      if (*c == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
        ++index_;
        open.pop_back();
        accept_comma = true;
        continue;
      }
      // After a value, anything other than a comma or the matching close fails. Right after an
      // opening bracket the loop stops here, so the first value or key is read next.
      if (accept_comma) {
        return fail_peek(frame == '[' ? msg::expected_list_comma_or_end
                                      : msg::expected_object_comma_or_end);
      }
      break;
    }
    if (open.back() == '{') {
      c = skip_whitespace();
      if (!c) return fail_eof_peek(msg::eof_object);
      if (*c != '"') return fail_peek(msg::key_must_be_string);
      ++index_;
      scratch.clear();
      if (auto r = parse_string_into(scratch); !r) return r;
      if (auto r = key_colon(); !r) return r;
    }
  }
}

// Copies the next value into a Tree of scalars, arrays and member lists, keeping text order; null
// leaves the Tree at its default. Nesting spends the same depth budget as reading, so deep content
// fails with recursion limit before the recursion can exhaust the stack. When
// refuse_repeated_keys_ is set, a key repeated within any one buffered object fails as a duplicate
// field, placed after that key. Otherwise every member is kept, duplicates included.
ReadResult<Tree> TextSource::buffer_value() {
  auto token = peek();
  if (!token) return std::unexpected(token.error());
  Tree tree;
  switch (*token) {
    case Token::null:
      if (auto r = read_null(); !r) return std::unexpected(r.error());
      return tree;
    case Token::boolean: {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      tree.value = *b;
      return tree;
    }
    case Token::number: {
      auto n = parse_number();
      if (!n) return std::unexpected(n.error());
      if (n->kind == Number::Kind::unsigned_int) {
        tree.value = n->u;
      } else if (n->kind == Number::Kind::signed_int) {
        tree.value = n->i;
      } else {
        tree.value = n->f;
      }
      return tree;
    }
    case Token::string: {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      tree.value = std::move(*s);
      return tree;
    }
    case Token::array: {
      if (auto r = enter_array(); !r) return std::unexpected(r.error());
      Tree::Array items;
      ReadResult<void> body;
      while (true) {
        auto more = next_element();
        if (!more) {
          body = std::unexpected(more.error());
          break;
        }
        if (!*more) break;
        auto item = buffer_value();
        if (!item) {
          body = std::unexpected(item.error());
          break;
        }
        items.push_back(std::move(*item));
      }
      // leave_array also runs after an element has failed, so depth and flags stay balanced, and
      // the element's failure is returned in place of the closing one.
      auto end = leave_array();
      if (!body) return std::unexpected(body.error());
      if (!end) return std::unexpected(end.error());
      tree.value = std::move(items);
      return tree;
    }
    case Token::object: {
      if (auto r = enter_object(); !r) return std::unexpected(r.error());
      Tree::Object members;
      std::unordered_set<std::string> seen;
      ReadResult<void> body;
      while (true) {
        auto key = next_key();
        if (!key) {
          body = std::unexpected(key.error());
          break;
        }
        if (!*key) break;
        if (refuse_repeated_keys_ && !seen.insert(**key).second) {
          body = std::unexpected(error(msg::duplicate_field(**key)));
          break;
        }
        if (auto r = key_colon(); !r) {
          body = r;
          break;
        }
        auto value = buffer_value();
        if (!value) {
          body = std::unexpected(value.error());
          break;
        }
        members.push_back(TreeMember{std::move(**key), std::move(*value)});
      }
      auto end = leave_object();
      if (!body) return std::unexpected(body.error());
      if (!end) return std::unexpected(end.error());
      tree.value = std::move(members);
      return tree;
    }
  }
  return tree;
}

// The value goes through a Tree, so the depth limit and the repeated-key rule of buffer_value
// apply here too.
ReadResult<nlohmann::ordered_json> TextSource::read_json_value() {
  auto tree = buffer_value();
  if (!tree) return std::unexpected(tree.error());
  return value_from_tree(*tree);
}

// Only whitespace may follow the top-level value. Any other byte fails as trailing characters,
// placed just past it.
ReadResult<void> TextSource::finish() {
  if (skip_whitespace()) return fail_peek(msg::trailing_characters);
  return {};
}

}  // namespace launcher::codec
