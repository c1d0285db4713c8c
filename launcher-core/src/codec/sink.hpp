// Where records are written: compact or pretty JSON text, or a JSON value whose objects keep
// insertion order. Writing never fails.
//
// Compact text has no whitespace outside strings. The pretty form indents each level by two
// spaces, one member or element per line, ": " after keys, {} and [] for empty containers.
// Strings escape the quote, the backslash, \b \t \n \f \r and other control characters as \u00xx;
// everything else, the solidus and non-ASCII text included, is written as its bytes.
// Non-finite floats are written as null.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::codec {

class TextSink {
 public:
  explicit TextSink(std::string& out, bool pretty = false) : out_(out), pretty_(pretty) {}

  void null();
  void boolean(bool value);
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  void string(std::string_view value);
  void json(const nlohmann::ordered_json& value);

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

 private:
  void before_value();
  void newline_indent(std::size_t depth);

  struct Level {
    bool object;
    std::size_t count;
  };
  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
};

class ValueSink {
 public:
  void null() { put(nullptr); }
  void boolean(bool value) { put(value); }
  void u64(std::uint64_t value) { put(value); }
  void i64(std::int64_t value) { put(value); }
  void f64(double value);
  void string(std::string_view value) { put(std::string(value)); }
  void json(const nlohmann::ordered_json& value) { put(value); }

  void begin_object();
  void key(std::string_view name) { key_ = name; }
  void end_object() { open_.pop_back(); }
  void begin_array();
  void end_array() { open_.pop_back(); }

  nlohmann::ordered_json take() { return std::move(root_); }

 private:
  nlohmann::ordered_json& put(nlohmann::ordered_json value);

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
};

// Appends `value` as a JSON string with the escapes above.
void append_json_string(std::string& out, std::string_view value);

}  // namespace launcher::codec
