/*
 * Adapts the self-update journal read to the owner server's reader interface. It passes on only
 * the bound child triple, converted into the owner's types.
 */
#include "selfupdate/journal_binding.hpp"

#include <limits>

#include "selfupdate/journal.hpp"

namespace launcher::selfupdate {

std::expected<std::optional<owner::SelfUpdateJournal>, CoreError>
JournalBindingReader::read_journal(const std::filesystem::path& data_root,
                                   std::int64_t now_unix) const {
  // A negative clock value is clamped to zero before it reaches the read, which puts it into the
  // name of any preserved corrupt copy.
  auto read = selfupdate::read_journal(SelfUpdateLayout::of_data_root(data_root),
                                       now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix));
  if (!read) return std::unexpected(read.error());
  // No document gives an empty optional, which is different from a present journal with no
  // binding.
  if (!*read) return std::optional<owner::SelfUpdateJournal>();
  owner::SelfUpdateJournal binding;
  if (auto triple = (*read)->bound_triple()) {
    const auto& [identity, pid, nonce] = *triple;
    // A pid above the 32-bit range leaves bound_triple unset, yet the journal is still reported as
    // present.
    if (pid <= std::numeric_limits<std::uint32_t>::max()) {
      binding.bound_triple = owner::BoundChild{
          static_cast<std::uint32_t>(pid),
          owner::ChildProcessIdentity{identity.process_start_time_nanos, identity.boot_identity},
          nonce};
    }
  }
  return std::optional<owner::SelfUpdateJournal>(std::move(binding));
}

}  // namespace launcher::selfupdate
