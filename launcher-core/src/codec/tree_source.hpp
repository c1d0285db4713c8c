// Reads records from a JSON value or from a buffered tree, with the same typed operations as
// `TextSource`. Failures carry no position; a buffered tree read inside a text read gets the
// text's position from the caller.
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

// A JSON value converted to a tree (JSON values cannot repeat keys).
Tree tree_from_value(const nlohmann::ordered_json& value);
nlohmann::ordered_json value_from_tree(const Tree& tree);

class TreeSource {
 public:
  static constexpr bool has_positions = false;
  // Where the tree came from decides one text: too many elements in a positional array.
  enum class Origin { json_value, buffered };

  TreeSource(const Tree& root, Origin origin) : current_(&root), origin_(origin) {}

  ReadResult<Token> peek();
  ReadResult<void> read_null();
  ReadResult<bool> read_bool();
  ReadResult<Number> read_number();
  ReadResult<std::string> read_string();
  ReadError invalid_type(std::string_view expected);

  ReadResult<void> enter_object();
  ReadResult<std::optional<std::string>> next_key();
  ReadResult<void> key_colon() { return {}; }
  ReadResult<void> leave_object();
  ReadResult<void> close_single_member() { return leave_object(); }

  ReadResult<void> enter_array();
  ReadResult<bool> next_element();
  ReadResult<void> leave_array();

  ReadResult<void> skip_value();
  ReadResult<Tree> buffer_value();
  ReadResult<nlohmann::ordered_json> read_json_value();

  ReadError error(std::string message) const {
    return ReadError{std::move(message), {}, ReadCategory::data};
  }
  void fix(ReadError&) const {}
  ReadError peek_error(std::string message) const { return error(std::move(message)); }
  // Where a variant name stands but neither a string nor an object: in a JSON value a wrong type
  // ("invalid type: {}, expected string or map"); in a buffered tree the syntax failure its text
  // would have given.
  ReadError not_a_variant_name();

 private:
  struct Frame {
    const Tree* node;
    std::size_t next;
  };
  const Tree& take();

  const Tree* current_;
  Origin origin_;
  std::vector<Frame> stack_;
};

}  // namespace launcher::codec
