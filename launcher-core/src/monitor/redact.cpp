#include "monitor/redact.hpp"

namespace launcher::monitor {

std::string redact_line(std::string_view line) {
  return std::string(line);
}

}  // namespace launcher::monitor
