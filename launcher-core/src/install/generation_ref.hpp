// The identity of one committed generation of a game and channel: the manifest digest it was
// installed from and its number within the target.
//
// A plain value; any thread. Stable: written into the activation records as an object with the
// keys "digest" and "generation", in that order.
#pragma once

#include <cstdint>
#include <string>

namespace launcher::install {

struct GenerationRef {
  std::string digest;  // SHA-256 of the signed manifest bytes, 64 lower-case hexadecimal characters
  std::uint64_t generation = 0;

  // Equal when both numbers are equal and both digests are byte for byte the same text.
  friend bool operator==(const GenerationRef&, const GenerationRef&) = default;
};

}  // namespace launcher::install
