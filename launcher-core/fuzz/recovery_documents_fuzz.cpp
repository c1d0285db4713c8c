// The activation journal and the recovery barrier document of any text, as a person may have
// edited them: each is judged without a crash, a document judged readable writes back to text
// that is judged the same, and a frozen document names its defect.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "owner/activation_journal.hpp"
#include "owner/recovery_status.hpp"

namespace {

using namespace launcher::owner;

void journal(std::string_view text) {
  const auto reading = judge_journal_text(text);
  if (reading.kind == JournalReading::Kind::frozen && !reading.detail.starts_with("journal-")) {
    std::abort();
  }
  if (reading.kind != JournalReading::Kind::entries) return;
  std::vector<std::string> committed;
  std::vector<std::string> pending;
  for (const auto& entry : reading.entries) {
    auto& list = entry.status == JournalStatus::committed ? committed : pending;
    if (std::find(list.begin(), list.end(), entry.id) == list.end()) list.push_back(entry.id);
  }
  std::erase_if(pending, [&](const std::string& id) {
    return std::find(committed.begin(), committed.end(), id) != committed.end();
  });
  const auto again = judge_journal_text(encode_journal(committed, pending));
  if (again.kind != JournalReading::Kind::entries) std::abort();
  if (again.entries.size() != committed.size() + pending.size()) std::abort();
}

void barriers(std::string_view text) {
  const auto reading = judge_recovery_status_text(text);
  if (reading.kind == RecoveryStatusReading::Kind::frozen &&
      !reading.detail.ends_with("(preserved, human disposition required)")) {
    std::abort();
  }
  if (reading.kind != RecoveryStatusReading::Kind::barriers) return;
  const auto again = judge_recovery_status_text(
      launcher::codec::to_pretty(RecoveryStatusDoc{1, reading.barriers}));
  if (again.kind != RecoveryStatusReading::Kind::barriers || again.barriers != reading.barriers) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  journal(text);
  barriers(text);
  return 0;
}
