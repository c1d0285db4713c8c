/*
 * Converts CoreError to and from a JSON object whose "error" key holds the variant name and whose
 * "details" key holds either one string or an object of string fields, chosen by the variant's
 * named flag. Codec<CoreError>::read passes a tag layout to read_adjacently_tagged, which calls
 * read_core_error_details once the variant is known; named variants go through
 * read_struct_variant, which gathers fields by key. Writing emits the same shape, with fields in
 * declaration order, so read and write round-trip.
 */
#include "codec/error_json.hpp"

#include <bitset>

#include "codec/tagged.hpp"

namespace launcher {
namespace codec {
namespace {

constexpr std::string_view expect_core_error = "adjacently tagged enum CoreError";

std::string struct_variant_expectation(CoreError::Kind kind) {
  return "struct variant CoreError::" + std::string(core_error_variant(kind).name);
}

template <class S>
ReadResult<CoreError> read_struct_variant(CoreError::Kind kind, S& src) {
  const auto& variant = core_error_variant(kind);
  const std::string expected = struct_variant_expectation(kind);
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::array) {
    // Details never come as an array: refuse it after taking its level, then try to close it.
    if (auto r = src.enter_array(); !r) return std::unexpected(r.error());
    ReadError error{msg::invalid_type(msg::describe_sequence, expected), std::nullopt};
    (void)src.leave_array();
    src.fix(error);
    return std::unexpected(error);
  }
  if (*token != Token::object) return std::unexpected(src.invalid_type(expected));

  std::vector<std::string> fields(variant.fields.size());
  // One bit per declared field index, marking fields already read.
  std::bitset<8> seen;
  auto body = read_object(src, expected, [&](std::string key) -> ReadResult<void> {
    // Starting at size() means "no match"; if a name repeats in the list, the last match wins.
    std::size_t index = variant.fields.size();
    for (std::size_t i = 0; i < variant.fields.size(); ++i) {
      if (variant.fields[i] == key) index = i;
    }
    // Unknown keys are not errors: their colon and value are consumed and dropped.
    if (index == variant.fields.size()) {
      if (auto c = src.key_colon(); !c) return c;
      return src.skip_value();
    }
    // A repeated known key fails before its value is read.
    if (seen[index]) return fail(msg::duplicate_field(variant.fields[index]));
    seen[index] = true;
    if (auto c = src.key_colon(); !c) return c;
    auto text = Codec<std::string>::read(src);
    if (!text) return std::unexpected(text.error());
    fields[index] = std::move(*text);
    return {};
  });
  if (!body) return std::unexpected(body.error());
  // Checked only after the whole object is read; the first unseen field in declaration order is
  // the one reported.
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    if (!seen[i]) {
      auto error = src.error(msg::missing_field(variant.fields[i]));
      return std::unexpected(std::move(error));
    }
  }
  // fields is indexed like variant.fields, so from_fields receives values in declaration order.
  return CoreError::from_fields(kind, std::move(fields));
}

}  // namespace

template <class S>
ReadResult<CoreError> read_core_error_details(CoreError::Kind kind, S& src) {
  // Unnamed variants carry their single field as a bare string, for example {"error": name,
  // "details": "text"}.
  if (core_error_variant(kind).named) return read_struct_variant(kind, src);
  auto text = Codec<std::string>::read(src);
  if (!text) return std::unexpected(text.error());
  return CoreError::from_fields(kind, {std::move(*text)});
}

template <class S>
ReadResult<CoreError> Codec<CoreError>::read(S& src) {
  const TaggedLayout layout{"error", "details", expect_core_error, core_error_variant_names()};
  return read_adjacently_tagged<CoreError>(
      src, layout,
      [](std::size_t variant, auto& source) {
        return read_core_error_details(static_cast<CoreError::Kind>(variant), source);
      },
      [](std::size_t) -> ReadResult<CoreError> { return fail(msg::missing_field("details")); });
}

template <class K>
void Codec<CoreError>::write(K& sink, const CoreError& error) {
  const auto& variant = core_error_variant(error.kind());
  sink.begin_object();
  sink.key("error");
  sink.string(variant.name);
  sink.key("details");
  if (!variant.named) {
    // Mirrors read_core_error_details: the variant's only field is written as a bare string.
    sink.string(error.fields()[0]);
  } else {
    sink.begin_object();
    for (std::size_t i = 0; i < variant.fields.size(); ++i) {
      sink.key(variant.fields[i]);
      sink.string(error.fields()[i]);
    }
    sink.end_object();
  }
  sink.end_object();
}

template ReadResult<CoreError> Codec<CoreError>::read(TextSource&);
template ReadResult<CoreError> Codec<CoreError>::read(TreeSource&);
template void Codec<CoreError>::write(TextSink&, const CoreError&);
template void Codec<CoreError>::write(ValueSink&, const CoreError&);
template ReadResult<CoreError> read_core_error_details(CoreError::Kind, TextSource&);
template ReadResult<CoreError> read_core_error_details(CoreError::Kind, TreeSource&);

}  // namespace codec

CoreError serialization_error(const codec::ReadError& error) {
  return CoreError::serialization(error.text());
}

codec::ReadError to_read_error(const CoreError& error) {
  // Wraps the error's message as a data-category read error.
  return codec::ReadError{error.message(), std::nullopt, codec::ReadCategory::data};
}

}  // namespace launcher
