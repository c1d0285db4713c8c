// Adjacently tagged unions: an object holding the variant's name under a tag key and its content
// under a content key, in either order, among other keys that are stepped over; or the array
// [name, content]. Used by `CoreError` ("error"/"details") and `CoreEvent` ("type"/"data").
//
// Content that comes before its tag is held as a buffered tree and read as soon as the tag is
// known. Both forms take one level of nesting. A failure raised here, or while reading buffered
// content, gets the position reached after stepping over the whitespace that follows and a
// closing brace (or bracket, or comma) that comes next.
#pragma once

#include <span>
#include <string_view>

#include "codec/codec.hpp"

namespace launcher::codec {

struct TaggedLayout {
  std::string_view tag_key;
  std::string_view content_key;
  std::string_view expectation;  // "adjacently tagged enum X"
  std::span<const std::string_view> variants;
};

inline constexpr std::string_view expect_variant_identifier = "variant identifier";

// `content(variant, source)` reads the content of a variant from the text source itself or from a
// `TreeSource` over buffered content, so it must take either (a generic lambda).
// `no_content(variant)` answers when the object closes after the tag without content: the value of
// a variant that has none, or the failure "missing field `{content}`".
template <class T, class S, class Content, class NoContent>
ReadResult<T> read_adjacently_tagged(S& src, const TaggedLayout& layout, Content&& content,
                                     NoContent&& no_content) {
  auto unknown = [&](std::string_view name) { return msg::unknown_variant(name, layout.variants); };
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());

  if (*token == Token::array) {
    if (auto r = src.enter_array(); !r) return std::unexpected(r.error());
    auto body = [&]() -> ReadResult<T> {
      auto more = src.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail(msg::invalid_length(0, layout.expectation));
      auto tag = src.peek();
      if (!tag) return std::unexpected(tag.error());
      if (*tag != Token::string) {
        return std::unexpected(src.invalid_type(expect_variant_identifier));
      }
      auto name = src.read_string();
      if (!name) return std::unexpected(name.error());
      std::size_t variant = layout.variants.size();
      for (std::size_t i = 0; i < layout.variants.size(); ++i) {
        if (layout.variants[i] == *name) variant = i;
      }
      if (variant == layout.variants.size()) return std::unexpected(src.error(unknown(*name)));
      more = src.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return fail(msg::invalid_length(1, layout.expectation));
      return content(variant, src);
    }();
    auto end = src.leave_array();
    if (!body) {
      src.fix(body.error());
      return body;
    }
    if (!end) return std::unexpected(end.error());
    return body;
  }

  if (*token != Token::object) return std::unexpected(src.invalid_type(layout.expectation));
  if (auto r = src.enter_object(); !r) return std::unexpected(r.error());
  std::optional<std::size_t> variant;
  std::optional<Tree> buffered;
  std::optional<T> value;
  auto body = [&]() -> ReadResult<void> {
    while (true) {
      auto key = src.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key == layout.tag_key) {
        if (variant) return fail(msg::duplicate_field(layout.tag_key));
        if (auto c = src.key_colon(); !c) return c;
        auto index = read_variant_name(src, layout.variants, unknown);
        if (!index) return std::unexpected(index.error());
        variant = *index;
        if (buffered) {
          const Tree tree = std::move(*buffered);
          buffered.reset();
          TreeSource tree_src(tree, TreeSource::Origin::buffered);
          auto read = content(*variant, tree_src);
          if (!read) return std::unexpected(read.error());
          value = std::move(*read);
        }
      } else if (**key == layout.content_key) {
        if (value || buffered) return fail(msg::duplicate_field(layout.content_key));
        if (auto c = src.key_colon(); !c) return c;
        if (variant) {
          auto read = content(*variant, src);
          if (!read) return std::unexpected(read.error());
          value = std::move(*read);
        } else {
          auto tree = src.buffer_value();
          if (!tree) return std::unexpected(tree.error());
          buffered = std::move(*tree);
        }
      } else {
        if (auto c = src.key_colon(); !c) return c;
        if (auto s = src.skip_value(); !s) return s;
      }
    }
    if (!variant) return fail(msg::missing_field(layout.tag_key));
    if (!value) {
      auto read = no_content(*variant);
      if (!read) return std::unexpected(read.error());
      value = std::move(*read);
    }
    return {};
  }();
  auto end = src.leave_object();
  if (!body) {
    src.fix(body.error());
    return std::unexpected(body.error());
  }
  if (!end) return std::unexpected(end.error());
  return std::move(*value);
}

}  // namespace launcher::codec
