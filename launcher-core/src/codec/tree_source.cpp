/*
 * Converts between nlohmann ordered JSON values and `Tree`, and walks a `Tree` for a record reader
 * through the same pull calls the text reader offers. `current_` points at the one value not yet
 * consumed: `take` hands it over and clears it, and only `next_key` or `next_element` point it at
 * a new value. Each `enter_*` pushes a frame holding the container and the index of its next
 * member, and each `leave_*` pops it. The tree must outlive the source, because frames and
 * `current_` point into it. Failures carry no position.
 */
#include "codec/tree_source.hpp"

#include "codec/messages.hpp"

namespace launcher::codec {
namespace {

// The cases follow the order of `Tree`'s variant alternatives: 2 to 4 are the unsigned, signed and
// floating numbers, and the default catches the object alternative at index 7.
Token token_of(const Tree& tree) {
  switch (tree.value.index()) {
    case 0:
      return Token::null;
    case 1:
      return Token::boolean;
    case 2:
    case 3:
    case 4:
      return Token::number;
    case 5:
      return Token::string;
    case 6:
      return Token::array;
    default:
      return Token::object;
  }
}

// Gives the "found" text of an invalid-type failure. Scalars are described with their value;
// arrays and objects only by kind.
std::string describe(const Tree& tree) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return std::string(msg::describe_null);
        } else if constexpr (std::is_same_v<V, bool>) {
          return msg::describe_bool(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return msg::describe_unsigned(v);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return msg::describe_signed(v);
        } else if constexpr (std::is_same_v<V, double>) {
          return msg::describe_float(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return msg::describe_string(v);
        } else if constexpr (std::is_same_v<V, Tree::Array>) {
          return std::string(msg::describe_sequence);
        } else {
          return std::string(msg::describe_map);
        }
      },
      tree.value);
}

}  // namespace

// Object members keep the JSON value's own order. Types with no case here, null among them, leave
// the tree holding monostate.
Tree tree_from_value(const nlohmann::ordered_json& value) {
  using json = nlohmann::ordered_json;
  Tree tree;
  switch (value.type()) {
    case json::value_t::boolean:
      tree.value = value.get<bool>();
      break;
    case json::value_t::number_unsigned:
      tree.value = value.get<std::uint64_t>();
      break;
    case json::value_t::number_integer: {
      const auto i = value.get<std::int64_t>();
      // A non-negative integer becomes unsigned so it matches how the text reader classifies it: a
      // value stored as signed 5 becomes unsigned 5, and -3 stays signed.
      if (i >= 0) {
        tree.value = static_cast<std::uint64_t>(i);
      } else {
        tree.value = i;
      }
      break;
    }
    case json::value_t::number_float:
      tree.value = value.get<double>();
      break;
    case json::value_t::string:
      tree.value = value.get<std::string>();
      break;
    case json::value_t::array: {
      Tree::Array items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(tree_from_value(item));
      tree.value = std::move(items);
      break;
    }
    case json::value_t::object: {
      Tree::Object members;
      members.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        members.push_back(TreeMember{key, tree_from_value(member)});
      }
      tree.value = std::move(members);
      break;
    }
    default:
      break;
  }
  return tree;
}

// A repeated key overwrites the earlier member at its first place: members a:1, b:2, a:3 give
// {"a":3,"b":2}.
nlohmann::ordered_json value_from_tree(const Tree& tree) {
  using json = nlohmann::ordered_json;
  return std::visit(
      [](const auto& v) -> json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return json(nullptr);
        } else if constexpr (std::is_same_v<V, Tree::Array>) {
          auto out = json::array();
          for (const auto& item : v) out.push_back(value_from_tree(item));
          return out;
        } else if constexpr (std::is_same_v<V, Tree::Object>) {
          auto out = json::object();
          for (const auto& member : v) out[member.key] = value_from_tree(member.value);
          return out;
        } else {
          return json(v);
        }
      },
      tree.value);
}

// Consuming clears the cursor, so a second read before the next key or element finds no value.
const Tree& TreeSource::take() {
  const Tree* node = current_;
  current_ = nullptr;
  return *node;
}

ReadResult<Token> TreeSource::peek() {
  // The cursor is empty after a value is consumed and before the next `next_key` or
  // `next_element`.
  if (!current_) return fail(std::string(msg::eof_value));
  return token_of(*current_);
}

ReadResult<void> TreeSource::read_null() {
  take();
  return {};
}

ReadResult<bool> TreeSource::read_bool() {
  // `std::get` expects the node to hold the type that `peek` reported.
  return std::get<bool>(take().value);
}

ReadResult<Number> TreeSource::read_number() {
  const Tree& node = take();
  Number n;
  if (const auto* u = std::get_if<std::uint64_t>(&node.value)) {
    n.kind = Number::Kind::unsigned_int;
    n.u = *u;
  } else if (const auto* i = std::get_if<std::int64_t>(&node.value)) {
    n.kind = Number::Kind::signed_int;
    n.i = *i;
  } else {
    n.kind = Number::Kind::floating;
    n.f = std::get<double>(node.value);
  }
  return n;
}

ReadResult<std::string> TreeSource::read_string() {
  return std::get<std::string>(take().value);
}

// A JSON value reports a wrong type and consumes the node. A buffered tree gives a syntax failure
// with an empty position, which the caller places in its text.
ReadError TreeSource::not_a_variant_name() {
  if (origin_ == Origin::json_value) return invalid_type(msg::expect_string_or_map);
  return ReadError{std::string(msg::expected_value), {}, ReadCategory::syntax};
}

ReadError TreeSource::invalid_type(std::string_view expected) {
  if (!current_) return error(std::string(msg::eof_value));
  // Unlike the text reader, this consumes an array or object too.
  return error(msg::invalid_type(describe(take()), expected));
}

ReadResult<void> TreeSource::enter_object() {
  stack_.push_back(Frame{&take(), 0});
  return {};
}

ReadResult<std::optional<std::string>> TreeSource::next_key() {
  auto& frame = stack_.back();
  const auto& members = std::get<Tree::Object>(frame.node->value);
  if (frame.next >= members.size()) return std::optional<std::string>{};
  const auto& member = members[frame.next++];
  current_ = &member.value;
  return std::optional<std::string>(member.key);
}

// Members not yet read are not checked; leaving simply drops them.
ReadResult<void> TreeSource::leave_object() {
  stack_.pop_back();
  current_ = nullptr;
  return {};
}

ReadResult<void> TreeSource::enter_array() {
  stack_.push_back(Frame{&take(), 0});
  return {};
}

ReadResult<bool> TreeSource::next_element() {
  auto& frame = stack_.back();
  const auto& items = std::get<Tree::Array>(frame.node->value);
  if (frame.next >= items.size()) return false;
  current_ = &items[frame.next++];
  return true;
}

ReadResult<void> TreeSource::leave_array() {
  // The frame is copied because `pop_back` destroys the element a reference would point to.
  const Frame frame = stack_.back();
  stack_.pop_back();
  current_ = nullptr;
  const auto* items = std::get_if<Tree::Array>(&frame.node->value);
  // A node that is not an array counts as length 0, so leaving it never fails.
  const auto length = items ? items->size() : 0;
  // All elements were read. Otherwise an array of 3 with 1 read gives invalid length 3, "1 element
  // in sequence" for a buffered tree.
  if (frame.next >= length) return {};
  if (origin_ == Origin::json_value) {
    return fail(msg::invalid_length(length, msg::expect_fewer_in_array));
  }
  return fail(msg::invalid_length(
      length,
      std::to_string(frame.next) + (frame.next == 1 ? " element" : " elements") + " in sequence"));
}

ReadResult<void> TreeSource::skip_value() {
  take();
  return {};
}

ReadResult<Tree> TreeSource::buffer_value() {
  // Returns a copy of the node, so the buffered value stays valid after the source is gone.
  return take();
}

ReadResult<nlohmann::ordered_json> TreeSource::read_json_value() {
  return value_from_tree(take());
}

}  // namespace launcher::codec
