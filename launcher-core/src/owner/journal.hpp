// What the owner daemon reads of the self-update journal: whether it binds a child (the new
// generation's daemon) by process id, process identity and nonce. The self-update subsystem
// provides the real reader; until it does, `NoJournal` answers that no journal exists, so every
// cooperative shutdown request is refused. Readers are shared and called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "error.hpp"

namespace launcher::owner {

// The self-update's stored process identity, its start time saturated to 64 bits.
struct ChildProcessIdentity {
  std::uint64_t process_start_time_nanos = 0;
  std::string boot_identity;
  friend bool operator==(const ChildProcessIdentity&, const ChildProcessIdentity&) = default;
};

struct BoundChild {
  std::uint32_t child_pid = 0;
  ChildProcessIdentity identity;
  std::string nonce;
};

struct SelfUpdateJournal {
  // Present only when the child's process id, identity and the nonce are all recorded.
  std::optional<BoundChild> bound_triple;
};

class SelfUpdateJournalReader {
 public:
  virtual ~SelfUpdateJournalReader() = default;
  // None when there is no journal; an error when it cannot be read.
  virtual std::expected<std::optional<SelfUpdateJournal>, CoreError> read_journal(
      const std::filesystem::path& data_root, std::int64_t now_unix) const = 0;
};

class NoJournal final : public SelfUpdateJournalReader {
 public:
  std::expected<std::optional<SelfUpdateJournal>, CoreError> read_journal(
      const std::filesystem::path&, std::int64_t) const override {
    return std::optional<SelfUpdateJournal>();
  }
};

}  // namespace launcher::owner
