// The reading failure of the record codec: one message, and where reading stood when read from
// text.
//
// Stable: the messages reach the page and the peer (see `messages.hpp`), and `text()` appends
// " at line {} column {}" when a position is known.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace launcher::codec {

struct Position {
  std::uint64_t line = 1;    // counts from 1
  std::uint64_t column = 0;  // bytes within the line
  friend bool operator==(const Position&, const Position&) = default;
};

// What kind of failure a read met: the input was well-formed JSON that does not fit the record
// (data), was not well-formed JSON (syntax), or ended inside a value (end of input).
enum class ReadCategory : std::uint8_t { data, syntax, end_of_input };

struct ReadError {
  std::string message;
  std::optional<Position> position;  // absent for reads from a JSON value
  ReadCategory category = ReadCategory::data;

  // The message, followed by " at line {} column {}" when the position is known.
  std::string text() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

// A data failure raised by a record's reader.
inline std::unexpected<ReadError> fail(std::string message) {
  return std::unexpected(ReadError{std::move(message), std::nullopt, ReadCategory::data});
}

}  // namespace launcher::codec
