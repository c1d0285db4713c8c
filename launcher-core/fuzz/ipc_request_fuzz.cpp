// Request frames of any text: the request reader either refuses with a message or gives a record
// that writes back to text reading as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "owner/ipc_request.hpp"
#include "service/params.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = launcher::codec::from_text<launcher::owner::IpcRequest>(text);
  if (!request) {
    if (request.error().message.empty()) std::abort();
    return 0;
  }
  const auto written = launcher::codec::to_text(*request);
  auto again = launcher::codec::from_text<launcher::owner::IpcRequest>(written);
  if (!again || again->auth_token != request->auth_token ||
      again->operation_id != request->operation_id || again->command != request->command) {
    std::abort();
  }
  // Every command name and params shape goes through the parameter check without harm.
  (void)launcher::service::validate_params(request->command, request->params);
  return 0;
}
