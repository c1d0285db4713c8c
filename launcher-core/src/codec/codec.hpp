// The record codec: every record of the system is declared once, as a table of fields, and this
// one engine reads it from JSON text, from a JSON value or from a buffered tree, and writes it as
// compact text, as a JSON value or in the pretty form.
//
// Declaring a record:
//
//   template <> struct RecordTraits<GameSummary> {
//     static constexpr std::string_view name = "GameSummary";
//     static constexpr auto fields = std::tuple{
//         field("game_id", &GameSummary::game_id),
//         field("installed", &GameSummary::installed).optional().omit_absent(),
//         field<SizeCodec>("cursor", &GameSummary::cursor).defaults([] { return 0ul; }),
//         field<NullableCodec<SizeCodec>>("limit", &GameSummary::limit).default_absent(),
//     };
//     static constexpr bool strict = false;                       // optional member
//     static constexpr bool positional = true;                    // optional member
//     static constexpr std::string_view shape = "struct";         // optional member
//     static std::expected<void, std::string> check(GameSummary&);  // optional member
//   };
//
// `positional = false` refuses the array form as a wrong type; `shape` is the word before the name
// in the record's expectation text ("struct GameSummary", "struct variant CoreEvent::LockLost").
//
// A record reads from an object (keys in any order; unknown keys skipped unless strict; repeated
// keys refused; the first missing required field in table order reported) or from a positional
// array of its fields in table order. A field marked `.flatten()` holds a record whose fields
// stand inline in this record's object (see `Field::flatten`). Types with a shape of their own
// (tagged unions, maps with checks) specialize `Codec<T>` with the same two members and use the
// source operations directly.
//
// Every `Codec<T>` has:
//   template <class S> static ReadResult<T> read(S& source);   // S: TextSource or TreeSource
//   template <class K> static void write(K& sink, const T&);   // K: TextSink or ValueSink
#pragma once

#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "codec/messages.hpp"
#include "codec/read_error.hpp"
#include "codec/sink.hpp"
#include "codec/text_source.hpp"
#include "codec/tree_source.hpp"

namespace launcher::codec {

template <class T>
struct Codec;

template <class R>
struct RecordTraits;

template <class E>
struct EnumTraits;

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<std::string> {
  template <class S>
  static ReadResult<std::string> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != Token::string) return std::unexpected(src.invalid_type(msg::expect_string));
    return src.read_string();
  }
  template <class K>
  static void write(K& sink, const std::string& value) {
    sink.string(value);
  }
};

template <>
struct Codec<bool> {
  template <class S>
  static ReadResult<bool> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != Token::boolean) return std::unexpected(src.invalid_type(msg::expect_bool));
    return src.read_bool();
  }
  template <class K>
  static void write(K& sink, bool value) {
    sink.boolean(value);
  }
};

namespace detail {
inline constexpr std::string_view u32_name = "u32";
inline constexpr std::string_view u64_name = "u64";
inline constexpr std::string_view i32_name = "i32";
inline constexpr std::string_view i64_name = "i64";
inline constexpr std::string_view f32_name = "f32";
inline constexpr std::string_view f64_name = "f64";
}  // namespace detail

// An integer of type T whose failures expect `Expect` ("u32", "usize", ...).
template <class T, const std::string_view& Expect>
struct IntegerCodec {
  template <class S>
  static ReadResult<T> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != Token::number) return std::unexpected(src.invalid_type(Expect));
    auto n = src.read_number();
    if (!n) return std::unexpected(n.error());
    using limits = std::numeric_limits<T>;
    switch (n->kind) {
      case Number::Kind::unsigned_int:
        if (n->u <= static_cast<std::uint64_t>(limits::max())) return static_cast<T>(n->u);
        return std::unexpected(src.error(msg::invalid_value(msg::describe_unsigned(n->u), Expect)));
      case Number::Kind::signed_int:
        if constexpr (limits::is_signed) {
          if (n->i >= static_cast<std::int64_t>(limits::min())) return static_cast<T>(n->i);
        }
        return std::unexpected(src.error(msg::invalid_value(msg::describe_signed(n->i), Expect)));
      case Number::Kind::floating:
        break;
    }
    return std::unexpected(src.error(msg::invalid_type(msg::describe_float(n->f), Expect)));
  }
  template <class K>
  static void write(K& sink, T value) {
    if constexpr (std::numeric_limits<T>::is_signed) {
      sink.i64(value);
    } else {
      sink.u64(value);
    }
  }
};

template <>
struct Codec<std::uint32_t> : IntegerCodec<std::uint32_t, detail::u32_name> {};
template <>
struct Codec<std::uint64_t> : IntegerCodec<std::uint64_t, detail::u64_name> {};
template <>
struct Codec<std::int32_t> : IntegerCodec<std::int32_t, detail::i32_name> {};
template <>
struct Codec<std::int64_t> : IntegerCodec<std::int64_t, detail::i64_name> {};
// The "u64 (size)" type word: a count, size, position or sequence number.
using SizeCodec = IntegerCodec<std::uint64_t, msg::expect_size>;

namespace detail {
// The double whose shortest digits are the float's own shortest digits, so that 0.1f is written
// as 0.1 rather than as the float's exact binary value; it still reads back to the same float.
inline double widen_shortest(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  double wide = 0;
  std::from_chars(buffer, written.ptr, wide);
  return wide;
}
}  // namespace detail

template <class T, const std::string_view& Expect>
struct FloatCodec {
  template <class S>
  static ReadResult<T> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != Token::number) return std::unexpected(src.invalid_type(Expect));
    auto n = src.read_number();
    if (!n) return std::unexpected(n.error());
    switch (n->kind) {
      case Number::Kind::unsigned_int:
        return static_cast<T>(n->u);
      case Number::Kind::signed_int:
        return static_cast<T>(n->i);
      case Number::Kind::floating:
        break;
    }
    return static_cast<T>(n->f);
  }
  template <class K>
  static void write(K& sink, T value) {
    if constexpr (std::is_same_v<T, float>) {
      sink.f64(detail::widen_shortest(value));
    } else {
      sink.f64(value);
    }
  }
};

template <>
struct Codec<float> : FloatCodec<float, detail::f32_name> {};
template <>
struct Codec<double> : FloatCodec<double, detail::f64_name> {};

// Any JSON value, kept as it is (request params, page arguments).
template <>
struct Codec<nlohmann::ordered_json> {
  template <class S>
  static ReadResult<nlohmann::ordered_json> read(S& src) {
    return src.read_json_value();
  }
  template <class K>
  static void write(K& sink, const nlohmann::ordered_json& value) {
    sink.json(value);
  }
};

// ---------------------------------------------------------------------------------------------
// Containers

// Absent is null; written as null (record fields decide whether to omit it instead).
template <class T>
struct Codec<std::optional<T>> {
  template <class S>
  static ReadResult<std::optional<T>> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token == Token::null) {
      if (auto r = src.read_null(); !r) return std::unexpected(r.error());
      return std::optional<T>{};
    }
    auto value = Codec<T>::read(src);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }
  template <class K>
  static void write(K& sink, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(sink, *value);
    } else {
      sink.null();
    }
  }
};

// An optional member read and written by the codec C: null is absent, absent is written as null.
template <class C>
struct NullableCodec {
  using value_type = typename decltype(C::read(std::declval<TextSource&>()))::value_type;

  template <class S>
  static ReadResult<std::optional<value_type>> read(S& src) {
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token == Token::null) {
      if (auto r = src.read_null(); !r) return std::unexpected(r.error());
      return std::optional<value_type>{};
    }
    auto value = C::read(src);
    if (!value) return std::unexpected(value.error());
    return std::optional<value_type>(std::move(*value));
  }
  template <class K>
  static void write(K& sink, const std::optional<value_type>& value) {
    if (value) {
      C::write(sink, *value);
    } else {
      sink.null();
    }
  }
};

// Reads the members of an open sequence with `each`, then closes it; a failure inside still
// tries to close, and gets the position reached.
template <class S, class Each>
ReadResult<void> read_sequence(S& src, std::string_view expected, Each&& each) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::array) return std::unexpected(src.invalid_type(expected));
  if (auto r = src.enter_array(); !r) return r;
  ReadResult<void> body;
  while (true) {
    auto more = src.next_element();
    if (!more) {
      body = std::unexpected(more.error());
      break;
    }
    if (!*more) break;
    if (auto r = each(); !r) {
      body = r;
      break;
    }
  }
  auto end = src.leave_array();
  if (!body) {
    src.fix(body.error());
    return body;
  }
  return end;
}

template <class T>
struct Codec<std::vector<T>> {
  template <class S>
  static ReadResult<std::vector<T>> read(S& src) {
    std::vector<T> out;
    auto r = read_sequence(src, msg::expect_sequence, [&]() -> ReadResult<void> {
      auto item = Codec<T>::read(src);
      if (!item) return std::unexpected(item.error());
      out.push_back(std::move(*item));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }
  template <class K>
  static void write(K& sink, const std::vector<T>& items) {
    sink.begin_array();
    for (const auto& item : items) Codec<T>::write(sink, item);
    sink.end_array();
  }
};

// Reads an object member by member: `each(key)` reads (or skips) the value after the colon.
// The object is closed whatever happens; a failure gets the position reached after closing.
template <class S, class Each>
ReadResult<void> read_object(S& src, std::string_view expected, Each&& each) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::object) return std::unexpected(src.invalid_type(expected));
  if (auto r = src.enter_object(); !r) return r;
  ReadResult<void> body;
  while (true) {
    auto key = src.next_key();
    if (!key) {
      body = std::unexpected(key.error());
      break;
    }
    if (!*key) break;
    if (auto r = each(std::move(**key)); !r) {
      body = r;
      break;
    }
  }
  auto end = src.leave_object();
  if (!body) {
    src.fix(body.error());
    return body;
  }
  return end;
}

// A map from text to T; entries in key order. A repeated key keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  template <class S>
  static ReadResult<std::map<std::string, T>> read(S& src) {
    std::map<std::string, T> out;
    auto r = read_object(src, msg::expect_map, [&](std::string key) -> ReadResult<void> {
      if (auto c = src.key_colon(); !c) return c;
      auto value = Codec<T>::read(src);
      if (!value) return std::unexpected(value.error());
      out.insert_or_assign(std::move(key), std::move(*value));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }
  template <class K>
  static void write(K& sink, const std::map<std::string, T>& entries) {
    sink.begin_object();
    for (const auto& [key, value] : entries) {
      sink.key(key);
      Codec<T>::write(sink, value);
    }
    sink.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Enumerations: a fixed set of names, written as a string.
//
//   template <> struct EnumTraits<Channel> {
//     static constexpr std::array<std::string_view, 2> names = {"live", "beta"};
//   };
// The enumerators must be 0..N-1 in the order of `names`. An optional
// `static std::string unknown(std::string_view name)` gives a message of its own for a name
// outside the set.

// Reads a variant name: a string, or an object with one member whose key is the name and whose
// value is null. Returns the name's index in `names`.
template <class S, class Unknown>
ReadResult<std::size_t> read_variant_name(S& src, std::span<const std::string_view> names,
                                          Unknown&& unknown) {
  auto find = [&](const std::string& name) -> ReadResult<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(src.error(unknown(name)));
  };
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::string) {
    auto name = src.read_string();
    if (!name) return std::unexpected(name.error());
    return find(*name);
  }
  if (*token != Token::object) return std::unexpected(src.not_a_variant_name());
  if (auto r = src.enter_object(); !r) return std::unexpected(r.error());
  auto member = [&]() -> ReadResult<std::size_t> {
    auto key = src.next_key();
    if (!key) return std::unexpected(key.error());
    if (!*key) {
      auto at_brace = src.peek();  // the closing brace begins no value
      return std::unexpected(at_brace ? src.error(std::string(msg::expected_value))
                                      : at_brace.error());
    }
    auto index = find(**key);
    if (!index) return index;
    if (auto r = src.key_colon(); !r) return std::unexpected(r.error());
    auto value = src.peek();
    if (!value) return std::unexpected(value.error());
    if (*value != Token::null) return std::unexpected(src.invalid_type(msg::expect_unit));
    if (auto r = src.read_null(); !r) return std::unexpected(r.error());
    return index;
  }();
  if (!member) {
    (void)src.leave_object();  // keeps the source's nesting balanced; the failure stands
    return member;
  }
  if (auto r = src.close_single_member(); !r) return std::unexpected(r.error());
  return member;
}

template <class E>
requires std::is_enum_v<E>
struct Codec<E> {
  using Traits = EnumTraits<E>;
  static std::string unknown(std::string_view name) {
    if constexpr (requires { Traits::unknown(name); }) {
      return Traits::unknown(name);
    } else {
      return msg::unknown_variant(name, Traits::names);
    }
  }
  template <class S>
  static ReadResult<E> read(S& src) {
    auto index = read_variant_name(src, Traits::names, unknown);
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
  }
  template <class K>
  static void write(K& sink, E value) {
    sink.string(Traits::names[static_cast<std::size_t>(value)]);
  }
};

template <class E>
std::string_view enum_name(E value) {
  return EnumTraits<E>::names[static_cast<std::size_t>(value)];
}

// ---------------------------------------------------------------------------------------------
// Records

enum class ReadRule : std::uint8_t {
  required,        // must be present (also in a positional array)
  optional,        // missing or null is absent; a positional element must still be there
  default_absent,  // missing, null, or left off a positional array is absent
  default_value,   // missing or left off a positional array takes the default; null refused
};

enum class WriteRule : std::uint8_t { always, omit_absent, null_absent, omit_false, omit_empty };

template <class R, class M, class C>
struct Field {
  using record_type = R;
  using member_type = M;
  using codec = C;

  std::string_view name;
  M R::*member;
  ReadRule read_rule = ReadRule::required;
  WriteRule write_rule = WriteRule::always;
  M (*make_default)() = nullptr;
  // The member is a record whose fields stand in this record's own object (see `flatten`).
  bool flattened = false;

  constexpr Field optional() const { return with_read(ReadRule::optional); }
  constexpr Field default_absent() const { return with_read(ReadRule::default_absent); }
  constexpr Field defaults(M (*make)()) const {
    Field f = with_read(ReadRule::default_value);
    f.make_default = make;
    return f;
  }
  constexpr Field omit_absent() const { return with_write(WriteRule::omit_absent); }
  constexpr Field null_absent() const { return with_write(WriteRule::null_absent); }
  constexpr Field omit_false() const { return with_write(WriteRule::omit_false); }
  constexpr Field omit_empty() const { return with_write(WriteRule::omit_empty); }
  // The member record's fields are written inline, and read from the keys that no other field
  // of this record takes: those are set aside unread while the object is scanned and read as the
  // member record once the object has ended and this record's own fields are settled. A record
  // with a flattened field reads from an object only. The field's own name is never a key.
  constexpr Field flatten() const {
    Field f = *this;
    f.flattened = true;
    return f;
  }

 private:
  constexpr Field with_read(ReadRule rule) const {
    Field f = *this;
    f.read_rule = rule;
    return f;
  }
  constexpr Field with_write(WriteRule rule) const {
    Field f = *this;
    f.write_rule = rule;
    return f;
  }
};

// A field of member type M read and written by Codec<M>, or by the codec C when one is named.
template <class C = void, class R, class M>
constexpr auto field(std::string_view name, M R::*member) {
  using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  return Field<R, M, Chosen>{name, member};
}

template <class R>
concept Record = requires {
  RecordTraits<R>::fields;
};

namespace detail {

template <class R>
constexpr std::size_t field_count =
    std::tuple_size_v<std::decay_t<decltype(RecordTraits<R>::fields)>>;

template <class R>
constexpr auto field_names = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(RecordTraits<R>::fields).name...};
}
(std::make_index_sequence<field_count<R>>{});

template <class R>
constexpr auto field_flattened = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<bool, sizeof...(I)>{std::get<I>(RecordTraits<R>::fields).flattened...};
}
(std::make_index_sequence<field_count<R>>{});

template <class R>
constexpr bool has_flattened() {
  for (bool flat : field_flattened<R>) {
    if (flat) return true;
  }
  return false;
}

template <class R>
constexpr bool reads_positional() {
  if constexpr (has_flattened<R>()) {
    return false;
  } else if constexpr (requires { RecordTraits<R>::positional; }) {
    return RecordTraits<R>::positional;
  } else {
    return true;
  }
}

template <class R>
std::string record_expectation() {
  if constexpr (requires { RecordTraits<R>::shape; }) {
    return std::string(RecordTraits<R>::shape) + " " + std::string(RecordTraits<R>::name);
  } else {
    return msg::struct_expectation(RecordTraits<R>::name);
  }
}

template <class R>
constexpr bool is_strict() {
  if constexpr (requires { RecordTraits<R>::strict; }) {
    return RecordTraits<R>::strict;
  } else {
    return false;
  }
}

// Calls fn(field) for the field at `index`.
template <class R, class Fn>
decltype(auto) visit_field(std::size_t index, Fn&& fn) {
  using Result = decltype(fn(std::get<0>(RecordTraits<R>::fields)));
  Result result{};
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (void)(result = fn(std::get<I>(RecordTraits<R>::fields))) : void()), ...);
  }
  (std::make_index_sequence<field_count<R>>{});
  return result;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R, class F>
void settle_default(R& out, const F& f) {
  if (f.read_rule == ReadRule::default_value) out.*f.member = f.make_default();
}

template <class R, class S>
ReadResult<void> read_members(S& src, R& out) {
  constexpr auto& names = field_names<R>;
  static_assert(!(is_strict<R>() && has_flattened<R>()),
                "a strict record cannot hand its other keys to a flattened field");
  std::bitset<field_count<R> + 1> seen;
  Tree::Object set_aside;  // the members that the flattened fields read
  auto members = read_object(src, "", [&](std::string key) -> ReadResult<void> {
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == key && !field_flattened<R>[i]) {
        index = i;
        break;
      }
    }
    if (index == names.size()) {
      if constexpr (is_strict<R>()) {
        return fail(msg::unknown_field(key, names));
      } else if constexpr (has_flattened<R>()) {
        if (auto c = src.key_colon(); !c) return c;
        auto value = src.buffer_value();
        if (!value) return std::unexpected(value.error());
        set_aside.push_back(TreeMember{std::move(key), std::move(*value)});
        return {};
      } else {
        if (auto c = src.key_colon(); !c) return c;
        return src.skip_value();
      }
    }
    if (seen[index]) return fail(msg::duplicate_field(names[index]));
    seen[index] = true;
    if (auto c = src.key_colon(); !c) return c;
    return visit_field<R>(index, [&](const auto& f) -> ReadResult<void> {
      using F = std::decay_t<decltype(f)>;
      auto value = F::codec::read(src);
      if (!value) return std::unexpected(value.error());
      out.*f.member = std::move(*value);
      return {};
    });
  });
  if (!members) return members;
  // Settle the fields that did not appear, in table order.
  ReadResult<void> missing;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t i = index++;
              if (!missing || seen[i] || f.flattened) return;
              if (f.read_rule == ReadRule::required) {
                missing = fail(msg::missing_field(f.name));
              } else {
                settle_default(out, f);
              }
            }(),
            ...);
      },
      RecordTraits<R>::fields);
  if (!missing) return missing;
  if constexpr (has_flattened<R>()) {
    Tree rest;
    rest.value = std::move(set_aside);
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!missing || !f.flattened) return;
                using F = std::decay_t<decltype(f)>;
                TreeSource inner(rest, TreeSource::Origin::buffered);
                auto value = F::codec::read(inner);
                if (!value) {
                  missing = std::unexpected(value.error());
                  return;
                }
                out.*f.member = std::move(*value);
              }(),
              ...);
        },
        RecordTraits<R>::fields);
  }
  return missing;
}

template <class R, class S>
ReadResult<void> read_positional(S& src, R& out) {
  if (auto r = src.enter_array(); !r) return r;
  ReadResult<void> body;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const std::size_t i = index++;
              if (!body) return;
              auto more = src.next_element();
              if (!more) {
                body = std::unexpected(more.error());
                return;
              }
              if (!*more) {
                if (f.read_rule == ReadRule::default_absent ||
                    f.read_rule == ReadRule::default_value) {
                  settle_default(out, f);
                } else {
                  body = fail(msg::invalid_length(
                      i, msg::positional_expectation(RecordTraits<R>::name, field_count<R>)));
                }
                return;
              }
              using F = std::decay_t<decltype(f)>;
              auto value = F::codec::read(src);
              if (!value) {
                body = std::unexpected(value.error());
                return;
              }
              out.*f.member = std::move(*value);
            }(),
            ...);
      },
      RecordTraits<R>::fields);
  auto end = src.leave_array();
  if (!body) {
    src.fix(body.error());
    return body;
  }
  return end;
}

}  // namespace detail

namespace detail {
template <class R, class S>
ReadResult<R> read_record(S& src);
template <class R, class K>
void write_record(K& sink, const R& record);
}  // namespace detail

template <Record R>
struct Codec<R> {
  using Traits = RecordTraits<R>;

  // The bodies are function templates of their own, so that `LAUNCHER_CODEC_EXTERN` can keep them
  // from being compiled again in every file that reads or writes the record.
  template <class S>
  static ReadResult<R> read(S& src) {
    return detail::read_record<R>(src);
  }
  template <class K>
  static void write(K& sink, const R& record) {
    detail::write_record(sink, record);
  }

  // The members alone, for a record flattened into another.
  template <class K>
  static void write_members(K& sink, const R& record) {
    std::apply([&](const auto&... f) { (write_field(sink, record, f), ...); }, Traits::fields);
  }

 private:
  template <class K, class F>
  static void write_field(K& sink, const R& record, const F& f) {
    using M = typename F::member_type;
    const M& value = record.*f.member;
    switch (f.write_rule) {
      case WriteRule::omit_absent:
        if constexpr (detail::is_optional<M>::value) {
          if (!value) return;
        }
        break;
      case WriteRule::omit_false:
        if constexpr (std::is_same_v<M, bool>) {
          if (!value) return;
        }
        break;
      case WriteRule::omit_empty:
        if constexpr (requires { value.empty(); }) {
          if (value.empty()) return;
        }
        break;
      case WriteRule::always:
      case WriteRule::null_absent:
        break;
    }
    if (f.flattened) {
      if constexpr (requires { F::codec::write_members(sink, value); }) {
        F::codec::write_members(sink, value);
      }
      return;
    }
    sink.key(f.name);
    F::codec::write(sink, value);
  }
};

namespace detail {

template <class R, class S>
ReadResult<R> read_record(S& src) {
  using Traits = RecordTraits<R>;
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  R out{};
  ReadResult<void> body;
  if (*token == Token::object) {
    body = read_members(src, out);
  } else if (*token == Token::array && reads_positional<R>()) {
    body = read_positional(src, out);
  } else {
    return std::unexpected(src.invalid_type(record_expectation<R>()));
  }
  if (!body) {
    src.fix(body.error());
    return std::unexpected(body.error());
  }
  if constexpr (requires { Traits::check(out); }) {
    if (auto c = Traits::check(out); !c) return std::unexpected(src.error(std::move(c.error())));
  }
  return out;
}

template <class R, class K>
void write_record(K& sink, const R& record) {
  sink.begin_object();
  Codec<R>::write_members(sink, record);
  sink.end_object();
}

}  // namespace detail

// Compiling a record's reader and writers once: the header that declares a record's table says
// `LAUNCHER_CODEC_EXTERN(T)` after it (at global scope), and one source file of the library says
// `LAUNCHER_CODEC_INSTANTIATE(T)`.
#define LAUNCHER_CODEC_EXPLICIT_(prefix, T)                                                    \
  prefix template ::launcher::codec::ReadResult<T>                                             \
  launcher::codec::detail::read_record<T, ::launcher::codec::TextSource>(                      \
      ::launcher::codec::TextSource&);                                                         \
  prefix template ::launcher::codec::ReadResult<T>                                             \
  launcher::codec::detail::read_record<T, ::launcher::codec::TreeSource>(                      \
      ::launcher::codec::TreeSource&);                                                         \
  prefix template void launcher::codec::detail::write_record<T, ::launcher::codec::TextSink>(  \
      ::launcher::codec::TextSink&, const T&);                                                 \
  prefix template void launcher::codec::detail::write_record<T, ::launcher::codec::ValueSink>( \
      ::launcher::codec::ValueSink&, const T&)
#define LAUNCHER_CODEC_EXTERN(T) LAUNCHER_CODEC_EXPLICIT_(extern, T)
#define LAUNCHER_CODEC_INSTANTIATE(T) LAUNCHER_CODEC_EXPLICIT_(, T)

// ---------------------------------------------------------------------------------------------
// Whole documents

// Reads one T from JSON text: nothing but whitespace may follow; failures carry positions.
template <class T>
ReadResult<T> from_text(std::string_view text) {
  TextSource src(text);
  auto value = Codec<T>::read(src);
  if (!value) {
    src.fix(value.error());
    return value;
  }
  if (auto end = src.finish(); !end) return std::unexpected(end.error());
  return value;
}

// Reads one T from a JSON value; failures carry no position.
template <class T>
ReadResult<T> from_value(const nlohmann::ordered_json& value) {
  const Tree tree = tree_from_value(value);
  TreeSource src(tree, TreeSource::Origin::json_value);
  return Codec<T>::read(src);
}

// Reads one T from a buffered tree; failures carry no position.
template <class T>
ReadResult<T> from_tree(const Tree& tree) {
  TreeSource src(tree, TreeSource::Origin::buffered);
  return Codec<T>::read(src);
}

template <class T>
void append_text(std::string& out, const T& value) {
  TextSink sink(out);
  Codec<T>::write(sink, value);
}

template <class T>
std::string to_text(const T& value) {
  std::string out;
  append_text(out, value);
  return out;
}

template <class T>
std::string to_pretty(const T& value) {
  std::string out;
  TextSink sink(out, /*pretty=*/true);
  Codec<T>::write(sink, value);
  return out;
}

template <class T>
nlohmann::ordered_json to_value(const T& value) {
  ValueSink sink;
  Codec<T>::write(sink, value);
  return sink.take();
}

}  // namespace launcher::codec
