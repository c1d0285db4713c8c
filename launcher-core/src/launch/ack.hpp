// The readiness acknowledgement a game client writes once it is up: "{nonce}.ack.json" in the
// acknowledgement directory the launch hands it, echoing what it was told in its environment.
//
// The file is written by a program outside the daemon, so it is read defensively: opened without
// following a link and without blocking (a FIFO would stall the wait), accepted only as a regular
// file of at most `ack_file_max_bytes`. Stateless; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "codec/read_error.hpp"

namespace launcher::launch {

inline constexpr std::size_t ack_file_max_bytes = 64 * 1024;

// The file's content: a JSON object with these four strings (other keys ignored, a repeated key
// refused, only whitespace after the object).
struct AckPayload {
  std::string game;
  std::string channel;
  std::string version;
  std::string nonce;
  friend bool operator==(const AckPayload&, const AckPayload&) = default;
};

codec::ReadResult<AckPayload> read_ack_payload(std::string_view text);

// Whether the nonce may name a file: non-empty, ASCII letters, digits, '-' and '_' only.
bool nonce_usable_in_file_name(std::string_view nonce);

// "{ack_dir}/{nonce}.ack.json".
std::filesystem::path ack_file_path(const std::filesystem::path& ack_dir, std::string_view nonce);

// The payload of the acknowledgement for `nonce` in `ack_dir` when it is there, readable as a
// regular file within the bound, and parses; none otherwise (the wait goes on either way). None
// without reading anything when the nonce is not usable in a file name.
std::optional<AckPayload> read_ack_file(const std::filesystem::path& ack_dir,
                                        std::string_view nonce);

// Whether the acknowledgement for `expected.nonce` in `ack_dir` is there and echoes `expected`
// exactly, field by field.
bool acknowledged(const std::filesystem::path& ack_dir, const AckPayload& expected);

}  // namespace launcher::launch

namespace launcher::codec {
template <>
struct RecordTraits<launch::AckPayload> {
  using R = launch::AckPayload;
  static constexpr std::string_view name = "AckPayload";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("version", &R::version),
      field("nonce", &R::nonce),
  };
  static constexpr bool positional = false;
};
LAUNCHER_CODEC_EXTERN(launcher::launch::AckPayload);
}  // namespace launcher::codec
