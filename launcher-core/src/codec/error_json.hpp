// The JSON document of a `CoreError`: {"error": variant name, "details": fields}, where the
// details are an object of the variant's text fields in declaration order, or a plain string for
// `Io` and `Serialization`. The writers always put "error" first; the reader also takes the
// members in the other order, other keys anywhere, a one-member object {"Name": null} as the tag,
// and the array form [name, details].
//
// Stable: this document travels in reply frames, reaches the page as a command's failure value and
// is the start-up failure line on standard error.
#pragma once

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher {
namespace codec {

template <>
struct Codec<CoreError> {
  template <class S>
  static ReadResult<CoreError> read(S& src);
  template <class K>
  static void write(K& sink, const CoreError& error);
};

// Reads the details of one variant, from the text itself or from buffered details.
template <class S>
ReadResult<CoreError> read_core_error_details(CoreError::Kind kind, S& src);

}  // namespace codec

// `Serialization` holding the reading failure's whole text (with its position, when known).
CoreError serialization_error(const codec::ReadError& error);
// A reading failure whose message is the error's message text (validation inside a reader).
codec::ReadError to_read_error(const CoreError& error);

}  // namespace launcher
