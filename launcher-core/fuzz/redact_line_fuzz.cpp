// Lines of any bytes: redaction never fails, and a line's keyed secret never survives it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "monitor/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const std::string once = launcher::monitor::redact_line(line);
  // A secret appended after a separator is masked whatever precedes it.
  const std::string secret = "Zq7Wx9Vy";
  if (line.find(secret) != std::string_view::npos) return 0;
  const std::string keyed =
      launcher::monitor::redact_line(std::string(line) + " password=" + secret);
  if (keyed.find(secret) != std::string::npos) std::abort();
  (void)once;
  return 0;
}
