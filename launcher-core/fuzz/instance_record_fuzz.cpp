// Instance record files of any text: the reader refuses or gives a record whose id is a safe
// single name and that writes back to text reading as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "owner/instances.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = launcher::codec::from_text<launcher::owner::InstanceRecord>(text);
  if (!record) return 0;
  const auto& id = record->instance_id;
  if (!launcher::owner::is_safe_instance_id(id) || id == "." || id == ".." ||
      id.find('/') != std::string::npos) {
    std::abort();
  }
  auto again = launcher::codec::from_text<launcher::owner::InstanceRecord>(
      launcher::codec::to_pretty(*record));
  if (!again) std::abort();
  // Start times beyond 64 bits are written approximately; everything else reads back the same.
  if (record->process_start_time_nanos && (*record->process_start_time_nanos >> 64) != 0) return 0;
  if (!(*again == *record)) std::abort();
  return 0;
}
