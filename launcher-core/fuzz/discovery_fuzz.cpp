// Discovery files of any text: the reader refuses or gives a record that writes back (pretty, as
// published) to text reading as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "owner/discovery.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto info = launcher::codec::from_text<launcher::owner::IpcInfo>(text);
  if (!info) return 0;
  auto again =
      launcher::codec::from_text<launcher::owner::IpcInfo>(launcher::codec::to_pretty(*info));
  if (!again || !(*again == *info)) std::abort();
  if (launcher::owner::redacted(*info).find("<redacted>") == std::string::npos) std::abort();
  return 0;
}
