// A refusal of the archive patch engine: what kind of fault stopped the patch and a text naming
// the field or cap that tripped. The engine reports these and never a `CoreError`; what a refusal
// means for an install is the caller's decision.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace launcher::patch {

enum class PatchErrorKind : std::uint8_t {
  BlobMismatch,    // the blob's SHA-256 is not the expected one
  BaseMismatch,    // the base's SHA-256 is not the diff's from-hash
  OutputMismatch,  // the patched output's size or SHA-256 is not the artifact's
  Unsupported,     // a value the format defines that this engine does not support
  Malformed,       // truncated or inconsistent data, a decoder or compressor failure
  LimitExceeded,   // a cap of `PatchLimits` or a fixed bound of the engine
};

struct PatchError {
  std::string message;
  PatchErrorKind kind = PatchErrorKind::Malformed;

  friend bool operator==(const PatchError&, const PatchError&) = default;
};

inline std::unexpected<PatchError> refuse(PatchErrorKind kind, std::string message) {
  return std::unexpected(PatchError{std::move(message), kind});
}

}  // namespace launcher::patch
