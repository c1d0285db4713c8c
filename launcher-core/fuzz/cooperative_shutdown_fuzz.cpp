// First frames of any text read as the cooperative shutdown request: the reader refuses or gives
// a record, and without a journal binding no request is ever accepted.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "owner/cooperative_shutdown.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = launcher::codec::from_text<launcher::owner::CooperativeShutdownRequest>(text);
  if (!request) return 0;
  const launcher::owner::NoJournal journal;
  if (launcher::owner::cooperative_shutdown_accepted("/nonexistent", *request, journal,
                                                     static_cast<std::uint32_t>(::getpid()))) {
    std::abort();
  }
  return 0;
}
