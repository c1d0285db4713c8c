// The runtime store's outside texts: a completion record as a crash, a person or another program
// may have left it, and a developer's runtime envelope. Neither reader crashes; a record read is
// written back to bytes that read as the same record and write the same again; an envelope is
// either read or refused for the developer command.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/completion_record.hpp"
#include "runtime/dev_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto record = launcher::runtime::read_completion(text)) {
    const auto bytes = launcher::runtime::write_completion(*record);
    const auto again = launcher::runtime::read_completion(bytes);
    if (!again || !(*again == *record) || launcher::runtime::write_completion(*again) != bytes) {
      std::abort();
    }
  } else if (record.error().empty()) {
    std::abort();
  }
  const auto envelope = launcher::runtime::parse_dev_descriptor(text);
  if (envelope) {
    if (envelope->game != "ostrel" && envelope->game != "bava") std::abort();
  } else if (envelope.error().field("command") != "dev.resolve_runtime") {
    std::abort();
  }
  return 0;
}
