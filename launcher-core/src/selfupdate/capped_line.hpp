// One line read from a peer within a byte cap that counts its line feed, each socket read
// waiting no later than the deadline. End of stream ends the line (an empty line when nothing
// came). Nothing past the cap is buffered. Used by the owning thread of the reader.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "net/buffered_reader.hpp"

namespace launcher::selfupdate {

// The line with its line feed; none on a read failure, a time-out, or more than `cap` bytes.
std::optional<std::string> read_capped_line(net::BufferedReader& reader,
                                            const net::Deadline& deadline, std::size_t cap);

}  // namespace launcher::selfupdate
