// The self-update's documents read from any bytes: the generation pointer, a generation's receipt,
// the self-update journal and the recovery metadata. The first input byte picks the reader. Nothing
// crashes, and a document that reads and passes its rules is written back to text that reads to the
// same value.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "selfupdate/generation.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/recovery_metadata.hpp"

namespace {

constexpr std::size_t longest_document = 64 * 1024;

template <class T>
void round_trips(const T& value, const char* what) {
  auto again = launcher::codec::from_text<T>(launcher::codec::to_text(value));
  if (!again || !(*again == value)) {
    std::fprintf(stderr, "violation: %s does not read back\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > longest_document) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace launcher;
  switch (data[0] % 4) {
    case 0:
      if (auto pointer = codec::from_text<selfupdate::GenerationPointer>(text)) {
        if (pointer->validate()) round_trips(*pointer, "pointer");
      }
      break;
    case 1:
      if (auto receipt = codec::from_text<selfupdate::GenerationReceipt>(text)) {
        round_trips(*receipt, "receipt");
      }
      break;
    case 3:
      if (auto metadata = codec::from_text<selfupdate::RecoveryMetadata>(text)) {
        if (metadata->validate_shape()) round_trips(*metadata, "recovery metadata");
      }
      break;
    default:
      if (auto journal = codec::from_text<selfupdate::SelfUpdateJournal>(text)) {
        (void)journal->state_enum();
        (void)journal->bound_triple();
        if (journal->validate_for_write()) round_trips(*journal, "journal");
      }
      break;
  }
  return 0;
}
