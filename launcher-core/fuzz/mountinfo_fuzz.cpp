// Mount tables of any bytes, as "/proc/self/mountinfo" may read: the chosen backing image is the
// decoded source of a line whose mount point contains the executable, and decoding never grows a
// field by more than one byte per input byte.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/mountinfo.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = launcher::selfupdate::unescape_mount_field(text);
  if (decoded.size() > 2 * text.size()) std::abort();
  for (const char* exe : {"/tmp/.mount_abc/usr/bin/launcher", "/tmp/.mount_abc", "/usr/bin/x"}) {
    auto source = launcher::selfupdate::parse_mountinfo_backing(text, exe);
    if (source && std::string_view(exe).rfind("/tmp/.mount_", 0) != 0) std::abort();
  }
  return 0;
}
