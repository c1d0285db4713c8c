// "update-checker.json" of any text, as a crash, another version or a person may have left it:
// it is read without a crash, a refusal carries its message, and a state read is written back to
// bytes that read as the same state and write the same again (the roll exactly).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checker/state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace launcher::checker;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = read_checker_state(text, "update-checker.json");
  if (!read) {
    if (read.error().fields().empty() || read.error().fields()[0].empty()) std::abort();
    return 0;
  }
  if (!(read->machine_roll >= 0.0 && read->machine_roll < 1.0)) std::abort();
  const std::string bytes = launcher::codec::to_text(*read);
  const auto again = read_checker_state(bytes, "update-checker.json");
  if (!again || !(*again == *read) || launcher::codec::to_text(*again) != bytes) std::abort();
  return 0;
}
