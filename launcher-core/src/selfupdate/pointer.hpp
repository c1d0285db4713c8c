// The generation pointer, "current-generation.json" in the data root: which launcher generation
// is to run and which one is the last known to be good. Written compactly with a fixed key order
// in one or two committed phases, so that at every instant the document on disk names the
// known-good generation. Any thread may read; the owner of the data root is the only writer.
//
// Stable: the file name, its keys and the error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error.hpp"
#include "selfupdate/layout.hpp"

namespace launcher::selfupdate {

inline constexpr std::string_view pointer_file_name = "current-generation.json";

struct GenerationSlot {
  std::string generation_path;
  std::string build_identity;  // 64 lowercase hexadecimal characters

  friend bool operator==(const GenerationSlot&, const GenerationSlot&) = default;
};

struct GenerationPointer {
  std::uint32_t schema = 1;
  GenerationSlot active;
  GenerationSlot last_known_good;

  // Schema 1, then per slot (active first): a non-empty path and a digest identity.
  std::expected<void, CoreError> validate() const;

  friend bool operator==(const GenerationPointer&, const GenerationPointer&) = default;
};

// None when no pointer document exists. Unreadable: `Io`; malformed or breaking a rule:
// `InvalidArgument` "self_update_check". A bad document is never rewritten or moved.
std::expected<std::optional<GenerationPointer>, CoreError> read_pointer(
    const SelfUpdateLayout& layout);

// Phase one commits {known_good, known_good}; with `next_active`, phase two commits
// {next_active, known_good}. Returns the pointer last written; a phase-two failure is returned
// after phase one was committed.
std::expected<GenerationPointer, CoreError> write_pointer_phases(
    const SelfUpdateLayout& layout, const GenerationSlot& known_good,
    const std::optional<GenerationSlot>& next_active);

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::GenerationSlot> {
  using R = selfupdate::GenerationSlot;
  static constexpr std::string_view name = "GenerationSlot";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("generation_path", &R::generation_path),
      field("build_identity", &R::build_identity),
  };
};

template <>
struct RecordTraits<selfupdate::GenerationPointer> {
  using R = selfupdate::GenerationPointer;
  static constexpr std::string_view name = "GenerationPointer";
  static constexpr bool positional = false;
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("active", &R::active),
      field("last_known_good", &R::last_known_good),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::GenerationPointer);
