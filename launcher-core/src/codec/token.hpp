// What the reading sources tell the codec about the value at hand.
#pragma once

#include <cstdint>

namespace launcher::codec {

enum class Token { null, boolean, number, string, array, object };

// A JSON number as the reader classified it: an integer without fraction or exponent that fits
// 64 bits is unsigned (or signed when negative); everything else is floating point.
struct Number {
  enum class Kind { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

}  // namespace launcher::codec
