/*
 * Checks that owner::cooperative_shutdown_accepted, reading the self-update journal through
 * JournalBindingReader, accepts a request only when the journal is bound to this process by pid,
 * live boot identity and the fixture nonce. One journal file is rewritten step by step, and each
 * step removes or spoils one part of the binding.
 */
#include "selfupdate/journal_binding.hpp"

#include <gtest/gtest.h>

#include "owner/cooperative_shutdown.hpp"
#include "selfupdate/handoff_fixture.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

using testing::handoff_journal;
using testing::handoff_nonce;
using testing::own_pid;
using testing::recorded_identity;

TEST(JournalBindingTest, ACooperativeShutdownIsAcceptedOnlyForTheJournalsBinding) {
  testing::TempTree tree;
  const auto layout = SelfUpdateLayout::of_data_root(tree.path());
  const JournalBindingReader reader;
  // The request carries this test's own pid, its live boot identity and handoff_nonce, so only a
  // journal bound to own_pid with that nonce can match.
  const owner::CooperativeShutdownRequest request{"cooperative_shutdown_v1", own_pid(),
                                                  recorded_identity(own_pid()).boot_identity,
                                                  handoff_nonce};
  auto accepted = [&](const owner::CooperativeShutdownRequest& r) {
    return owner::cooperative_shutdown_accepted(tree.path(), r, reader, own_pid());
  };
  EXPECT_FALSE(accepted(request));  // no journal
  ASSERT_TRUE(write_journal(layout, handoff_journal("staged")));
  // A staged journal has no child pid, identity or nonce, so it binds nothing.
  EXPECT_FALSE(accepted(request));  // no binding
  ASSERT_TRUE(write_journal(layout, handoff_journal("stabilizing", own_pid())));
  EXPECT_TRUE(accepted(request));
  auto other_nonce = request;
  other_nonce.nonce = std::string(64, 'e');
  EXPECT_FALSE(accepted(other_nonce));
  // Bound to another process (the parent's pid).
  auto parent_bound = handoff_journal("stabilizing", static_cast<std::uint32_t>(::getppid()));
  // The parent process has a different pid and start identity from this one.
  ASSERT_TRUE(write_journal(layout, parent_bound));
  EXPECT_FALSE(accepted(request));
  // A pid beyond 32 bits binds nothing.
  auto wide = handoff_journal("stabilizing", own_pid());
  // The low 32 bits still equal own_pid, so this checks that the full recorded width is compared.
  wide.child_pid = std::uint64_t{own_pid()} + (std::uint64_t{1} << 32);
  ASSERT_TRUE(write_journal(layout, wide));
  EXPECT_FALSE(accepted(request));
  // A corrupt journal refuses (and is kept aside).
  testing::write_bytes(tree / "self-update-journal.json", "{");
  EXPECT_FALSE(accepted(request));
  // The number passed to read_journal names the preserved copy, here .corrupt.17.
  auto read = reader.read_journal(tree.path(), 17);
  EXPECT_FALSE(read);
  EXPECT_TRUE(std::filesystem::exists(tree / "self-update-journal.json.corrupt.17"));
}

}  // namespace
}  // namespace launcher::selfupdate
