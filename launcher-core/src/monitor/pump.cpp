#include "monitor/pump.hpp"

namespace launcher::monitor {

void TailBuf::append(std::string line) {
  lines_.push_back(std::move(line));
}

std::string TailBuf::joined() const {
  return {};
}

void pump_stream(int, LockedLogSink&, LockedTail&, const std::string&) {}

std::string truncate_one_line(std::string_view, std::size_t) {
  return {};
}

}  // namespace launcher::monitor
