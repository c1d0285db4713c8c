// The owner daemon's reading of the self-update journal for a cooperative shutdown request: the
// bound child triple of "self-update-journal.json" in the data root, as the owner server asks it.
// Stateless; any thread.
#pragma once

#include "owner/journal.hpp"

namespace launcher::selfupdate {

class JournalBindingReader final : public owner::SelfUpdateJournalReader {
 public:
  // None without a journal; the journal's read error otherwise (a corrupt journal is preserved
  // aside as every journal read does). A triple whose pid does not fit 32 bits binds nothing.
  std::expected<std::optional<owner::SelfUpdateJournal>, CoreError> read_journal(
      const std::filesystem::path& data_root, std::int64_t now_unix) const override;
};

}  // namespace launcher::selfupdate
