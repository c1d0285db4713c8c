/*
 * Collects bytes one at a time until a line feed, the end of the stream, or passing the cap. A
 * time-out or read failure discards the partial line.
 */
#include "selfupdate/capped_line.hpp"

namespace launcher::selfupdate {

std::optional<std::string> read_capped_line(net::BufferedReader& reader,
                                            const net::Deadline& deadline, std::size_t cap) {
  using S = net::BufferedReader::Status;
  std::string line;
  while (true) {
    const auto next = reader.next_byte(deadline);
    if (next.status == S::timed_out || next.status == S::failed) return std::nullopt;
    if (next.status == S::end_of_stream) return line;
    line.push_back(static_cast<char>(next.byte));
    // The cap counts the line feed itself: with cap 4, "abc\n" passes, while "abcd\n" fails when
    // its fifth byte arrives.
    if (line.size() > cap) return std::nullopt;
    if (next.byte == '\n') return line;
  }
}

}  // namespace launcher::selfupdate
