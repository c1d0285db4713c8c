// The page's arguments as the bridge reads them before any command runs: the argument object,
// "req" with several request records, the catch-up's optional values; and an environment value
// trimmed as the development steering trims it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/install.hpp"
#include "api/launch.hpp"
#include "api/settings.hpp"
#include "bridge/page_args.hpp"
#include "bridge/steering.hpp"
#include "codec/utf8.hpp"

using namespace launcher::app::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool bytes = (data[0] & 1) != 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto args = PageArgs::of(PageCall{"launch", text, bytes});
  (void)read_request<launcher::api::LaunchRequest>(args);
  (void)read_request<launcher::api::SetSettingsRequest>(args);
  (void)read_request<launcher::api::InstallUpdateRequest>(args);
  (void)read_optional<std::uint64_t>(args, "since");
  (void)read_optional<std::string>(args, "epoch");

  const auto trimmed =
      steering_var([&](const char*) { return std::optional<std::string>(text); }, "X");
  if (trimmed) {
    const unsigned char first = static_cast<unsigned char>(trimmed->front());
    const unsigned char last = static_cast<unsigned char>(trimmed->back());
    if (!launcher::codec::is_valid_utf8(*trimmed) || first == ' ' || last == ' ' || first == '\t' ||
        last == '\n') {
      std::abort();
    }
  }
  return 0;
}
