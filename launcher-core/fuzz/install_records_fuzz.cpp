// The install store's documents of any text, as a crash or a person may have left them: the
// activation record, its journal and a completion record are each read without a crash, and a
// document read is written back to bytes that read as the same record and write the same again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/activation_record.hpp"
#include "install/completion_record.hpp"

namespace {

using namespace launcher::install;

template <class Parse, class Encode>
void round_trip(std::string_view text, Parse parse, Encode encode) {
  const auto read = parse(text);
  if (!read) {
    if (read.error().empty()) std::abort();
    return;
  }
  const auto bytes = encode(*read);
  const auto again = parse(bytes);
  if (!again || !(*again == *read) || encode(*again) != bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(text, parse_activation_record, encode_activation_record);
  round_trip(text, parse_completion_record, encode_completion_record);
  const auto journal = parse_activation_journal(text);
  if (journal) {
    const bool valid = journal_valid(*journal);
    const auto again = parse_activation_journal(encode_activation_journal(*journal));
    if (!again || !(*again == *journal) || journal_valid(*again) != valid) std::abort();
  }
  return 0;
}
