/*
 * Turns a record writer's calls into JSON, either as text appended to a caller's string or as an
 * nlohmann ordered_json tree. TextSink keeps one Level per open container to place commas and,
 * when pretty, newlines and indentation. A key sets after_key_ so that the value which follows
 * adds no separator. ValueSink keeps pointers to its open containers and puts each value into the
 * innermost one, under the last key when that container is an object. Both sinks expect properly
 * nested begin/end pairs and a key before each object member's value.
 */
#include "codec/sink.hpp"

#include <charconv>
#include <cmath>

#include "codec/messages.hpp"

namespace launcher::codec {

// Bytes that need no escape are copied in runs with one append, and only the bytes that end a run
// are escaped. Bytes 0x80 and above pass through unchanged because c is unsigned.
void append_json_string(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  out.append(value.substr(run));
  out += '"';
}

void TextSink::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

// Directly after a key, the separator was already written by key(). At top level nothing is
// written. Inside a container, each value after the first gets a comma, and pretty output puts
// each one on its own line, indented by the current depth.
void TextSink::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  auto& level = levels_.back();
  // count++ yields the old count, so only the first member or element skips the comma.
  if (level.count++) out_ += ',';
  if (pretty_) newline_indent(levels_.size());
}

void TextSink::null() {
  before_value();
  out_ += "null";
}

void TextSink::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void TextSink::u64(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void TextSink::i64(std::int64_t value) {
  before_value();
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, end);
}

void TextSink::f64(double value) {
  // JSON has no literal for NaN or infinity, so such values become null.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += msg::format_float(value);
}

void TextSink::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

// Replays a JSON value through the sink's own calls, so it gets the same separators, indentation
// and escapes as a hand-written record. Members come out in the ordered_json's insertion order.
// The discarded and binary kinds have no JSON text and are written as null.
void TextSink::json(const nlohmann::ordered_json& value) {
  using json_t = nlohmann::ordered_json;
  switch (value.type()) {
    case json_t::value_t::null:
    case json_t::value_t::discarded:
    case json_t::value_t::binary:
      return null();
    case json_t::value_t::boolean:
      return boolean(value.get<bool>());
    case json_t::value_t::number_unsigned:
      return u64(value.get<std::uint64_t>());
    case json_t::value_t::number_integer:
      return i64(value.get<std::int64_t>());
    case json_t::value_t::number_float:
      return f64(value.get<double>());
    case json_t::value_t::string:
      return string(value.get_ref<const std::string&>());
    case json_t::value_t::array:
      begin_array();
      for (const auto& item : value) json(item);
      return end_array();
    case json_t::value_t::object:
      begin_object();
      for (const auto& [name, member] : value.items()) {
        key(name);
        json(member);
      }
      return end_object();
  }
}

void TextSink::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({true, 0});
}

void TextSink::key(std::string_view name) {
  auto& level = levels_.back();
  if (level.count++) out_ += ',';
  if (pretty_) newline_indent(levels_.size());
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void TextSink::end_object() {
  // An empty container closes on the same line, giving {} and [] in pretty form. Otherwise the
  // closing brace goes on a new line at the parent's indentation.
  const bool had_members = levels_.back().count > 0;
  levels_.pop_back();
  if (pretty_ && had_members) newline_indent(levels_.size());
  out_ += '}';
}

void TextSink::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({false, 0});
}

void TextSink::end_array() {
  const bool had_items = levels_.back().count > 0;
  levels_.pop_back();
  if (pretty_ && had_items) newline_indent(levels_.size());
  out_ += ']';
}

void ValueSink::f64(double value) {
  if (!std::isfinite(value)) return null();
  put(value);
}

// With no open container the value becomes the root and replaces any earlier root. In an array it
// is appended; in an object it is stored under the last key and overwrites a value already there.
// The returned reference lets begin_object and begin_array record the new container. Those
// pointers stay valid because values are only added to the innermost open container, never to an
// ancestor while a child is open.
nlohmann::ordered_json& ValueSink::put(nlohmann::ordered_json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return root_;
  }
  auto& parent = *open_.back();
  if (parent.is_array()) {
    parent.push_back(std::move(value));
    return parent.back();
  }
  auto& slot = parent[key_];
  slot = std::move(value);
  return slot;
}

void ValueSink::begin_object() {
  open_.push_back(&put(nlohmann::ordered_json::object()));
}

void ValueSink::begin_array() {
  open_.push_back(&put(nlohmann::ordered_json::array()));
}

}  // namespace launcher::codec
