// The pull reader over JSON text: one forward pass, typed reads straight into records.
//
// Positions are lines from 1 and byte columns within the line. Every failure it raises carries
// its position; `fix` gives a failure raised by the caller the position reading has reached.
// Nesting: 128 levels are budgeted and opening the 128th array or object fails, so at most 127 are
// open at once; values stepped over with `skip_value` are not counted.
// Single-threaded: one source belongs to one read.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/read_error.hpp"
#include "codec/token.hpp"
#include "codec/tree.hpp"

namespace launcher::codec {

class TextSource {
 public:
  static constexpr bool has_positions = true;
  static constexpr int depth_budget = 128;

  struct Options {
    // Opening the array or object that would make this many open at once fails.
    int depth_budget = TextSource::depth_budget;
    // Whether `buffer_value` and `read_json_value` refuse an object's repeated key (a data
    // failure, "duplicate field `{}`", placed after the key) instead of keeping both.
    bool refuse_repeated_keys = false;
  };

  explicit TextSource(std::string_view text) : text_(text) {}
  TextSource(std::string_view text, Options options)
      : text_(text),
        remaining_depth_(options.depth_budget),
        refuse_repeated_keys_(options.refuse_repeated_keys) {}

  // Skips whitespace and classifies the next value without consuming it. Fails at the end of the
  // text ("EOF while parsing a value") or on a byte that begins no value ("expected value").
  ReadResult<Token> peek();

  ReadResult<void> read_null();
  ReadResult<bool> read_bool();
  ReadResult<Number> read_number();
  ReadResult<std::string> read_string();

  // "invalid type: {found}, expected {expected}" for the value at hand. A scalar is consumed to
  // describe it (its own syntax failure wins); an array or object is left where it stands.
  ReadError invalid_type(std::string_view expected);

  // Objects: enter, then next_key until it yields nothing, reading each member's value after
  // key_colon; leave consumes the closing brace and gives the nesting level back.
  ReadResult<void> enter_object();
  ReadResult<std::optional<std::string>> next_key();
  ReadResult<void> key_colon();
  ReadResult<void> leave_object();

  // Arrays: enter, then next_element until false; leave fails with "trailing characters" (or
  // "trailing comma") when elements remain.
  ReadResult<void> enter_array();
  ReadResult<bool> next_element();
  ReadResult<void> leave_array();

  // After the one member of a variant-name object: the closing brace must come next, else
  // "expected value".
  ReadResult<void> close_single_member();

  // Steps over one well-formed value without building it and without counting its nesting.
  ReadResult<void> skip_value();
  // Holds the next value whole, counting every level of it.
  ReadResult<Tree> buffer_value();
  // Reads the next value into a JSON value; a repeated key keeps its last value at its first place.
  ReadResult<nlohmann::ordered_json> read_json_value();

  // After the value: only whitespace may follow.
  ReadResult<void> finish();

  // A data failure raised by the caller, at the position reached.
  ReadError error(std::string message) const;
  void fix(ReadError& error) const;
  // A syntax failure about the byte not yet consumed, placed on that byte.
  ReadError peek_error(std::string message) const;
  // Where a variant name stands but neither a string nor an object: the reader's syntax failure.
  ReadError not_a_variant_name() const;

  Position position() const { return position_of(index_); }

 private:
  Position position_of(std::size_t index) const;
  std::unexpected<ReadError> fail_here(std::string_view message,
                                       ReadCategory category = ReadCategory::syntax) const;
  std::unexpected<ReadError> fail_peek(std::string_view message,
                                       ReadCategory category = ReadCategory::syntax) const;
  std::unexpected<ReadError> fail_eof_here(std::string_view message) const;
  std::unexpected<ReadError> fail_eof_peek(std::string_view message) const;

  std::optional<unsigned char> skip_whitespace();
  ReadResult<void> parse_ident(std::string_view rest);
  ReadResult<Number> parse_number();
  ReadResult<void> parse_string_into(std::string& out);
  ReadResult<std::uint32_t> decode_hex_escape();
  ReadResult<void> take_depth();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = depth_budget;
  bool refuse_repeated_keys_ = false;
  // One flag per open array or object: whether its first member is still to come.
  std::vector<bool> first_;
};

}  // namespace launcher::codec
