// Monitor specs and monitor records of any text: the readers refuse or give a value that writes
// back to text reading as the same value. The first byte chooses the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "monitor/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto spec = launcher::monitor::read_monitor_spec(text);
    if (!spec) return 0;
    auto again =
        launcher::monitor::read_monitor_spec(launcher::monitor::encode_monitor_spec(*spec));
    if (!again || !(*again == *spec)) std::abort();
  } else {
    auto record = launcher::monitor::read_monitor_record(text);
    if (!record) return 0;
    // Start times beyond 64 bits are written approximately.
    if ((record->monitor_start_nanos >> 64) != 0) return 0;
    auto again =
        launcher::monitor::read_monitor_record(launcher::monitor::encode_monitor_record(*record));
    if (!again || !(*again == *record)) std::abort();
  }
  return 0;
}
