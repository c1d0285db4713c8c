// The rollback a handoff asks for after it gave the owner lock away, on a data root with real
// generations: rolled back with the handoff's reason (over a journal that does not read too) unless
// a start already rolled the operation back, blocked by another holder of the lock, failed on a
// failed write; fenced on every road.
#include "service/post_handoff_rollback.hpp"

#include <gtest/gtest.h>

#include "selfupdate/handoff_root.hpp"
#include "support/file_bytes.hpp"

namespace launcher::service {
namespace {

namespace fs = std::filesystem;
using launcher::testing::HandoffRoot;

// The reason the handoff gives. A completed rollback stores it as the journal's failure_reason,
// and a blocked rollback quotes it in the conflict message.
constexpr std::string_view post_handoff_reason = "post-release activation timeout";

// The fixture is a data root with real generations and a control with a fresh lock slot. The
// rollback request carries the handoff's reason and a staged journal marked handoff_pending, bound
// to a child pid, a process identity and a nonce.
struct PostHandoff {
  HandoffRoot root;
  owner::HandoffControl control;
  // Counts fence callbacks; every road in these tests expects exactly one.
  int fences = 0;
  selfupdate::HandoffRollbackRequired required;

  PostHandoff() {
    control.data_root = root.layout.data_root;
    control.lock_slot = std::make_shared<owner::OwnerLockSlot>();
    // The lambda captures this, so a PostHandoff must stay where it was built; each test
    // constructs it in place and never copies it.
    control.fence = [this] { ++fences; };
    auto handed = root.staged();
    handed.state = "handoff_pending";
    handed.child_pid = 4242;
    handed.child_process_identity = selfupdate::ChildProcessIdentity{5, "boot"};
    handed.nonce = std::string(64, 'd');
    required = {true, std::string(post_handoff_reason), handed};
    // The handoff switched the pointer and claimed its gate before it asked for the rollback.
    EXPECT_TRUE(selfupdate::write_pointer_phases(
        root.layout, {handed.source_generation_path, handed.source_build_identity},
        selfupdate::GenerationSlot{handed.target_generation_path, handed.target_build_identity}));
    // The gate file is named by operation id. A rollback that goes through removes it, and a
    // blocked one leaves it in place.
    launcher::testing::write_bytes(gate(), R"({"winner":"terminate"})");
  }
  fs::path gate() const {
    return root.layout.data_root /
           ("self-update-gate." + required.journal.operation_id + ".handoff.json");
  }
  fs::path journal_path() const { return root.layout.data_root / "self-update-journal.json"; }
  fs::path pointer_path() const { return root.layout.data_root / "current-generation.json"; }
  Result<api::ApplySelfUpdateResponse> run() {
    return roll_back_after_handoff(control, root.layout, required);
  }
};

// The answer expected from each road that succeeds, including one where the journal was already
// rolled back.
const api::ApplySelfUpdateResponse rolled_back_answer{"rolled-back", true};

// A start has already rolled the operation back with its own reason, and the pointer holds only
// the source. The run still answers rolled back, but it leaves the journal and pointer bytes
// untouched; it only removes the gate and fences once.
TEST(PostHandoffRollbackTest, AnOperationAStartRolledBackKeepsItsRecord) {
  PostHandoff p;
  auto earlier = p.required.journal;
  earlier.state = "rolled_back";
  earlier.failure_reason = "handoff supervision window expired; bound replacement unreachable";
  earlier.updated_at = 1'700'000'050;
  ASSERT_TRUE(selfupdate::write_journal(p.root.layout, earlier));
  ASSERT_TRUE(selfupdate::write_pointer_phases(
      p.root.layout, {earlier.source_generation_path, earlier.source_build_identity},
      std::nullopt));
  // Snapshots are taken after both writes, so any rewrite by the run shows up as a byte
  // difference.
  const std::string journal_bytes = launcher::testing::read_bytes(p.journal_path());
  const std::string pointer_bytes = launcher::testing::read_bytes(p.pointer_path());

  auto answer = p.run();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, rolled_back_answer);
  EXPECT_EQ(launcher::testing::read_bytes(p.journal_path()), journal_bytes);
  EXPECT_EQ(launcher::testing::read_bytes(p.pointer_path()), pointer_bytes);
  EXPECT_FALSE(fs::exists(p.gate()));
  EXPECT_EQ(p.fences, 1);
}

// Each row stands for a journal that is not this operation's own earlier rollback. The handoff
// pending, stabilizing or completed, a rollback still pending, or a rolled_back journal under
// another operation id. Each one ends as this operation, rolled back with the handoff's reason.
TEST(PostHandoffRollbackTest, EveryOtherJournalIsRolledBackWithTheHandoffsReason) {
  struct Case {
    std::string state;
    bool bound;
    std::string operation_id;  // empty: the handoff's
  };
  const Case cases[] = {
      {"handoff_pending", true, ""},
      {"stabilizing", true, ""},
      {"activation_complete", true, ""},
      {"rollback_pending", false, ""},
      {"rolled_back", false, "op-selfup-1-another"},
  };
  for (const auto& c : cases) {
    PostHandoff p;
    auto current = p.required.journal;
    current.state = c.state;
    // A rolled_back journal is taken as a finished earlier rollback only when its operation id
    // matches; the last row tests that mismatch.
    if (!c.operation_id.empty()) current.operation_id = c.operation_id;
    // Unbound rows drop the child pid, process identity and nonce, so the outcome does not depend
    // on the journal being bound to a child.
    if (!c.bound) {
      current.child_pid.reset();
      current.child_process_identity.reset();
      current.nonce.reset();
    }
    if (c.state == "rollback_pending" || c.state == "rolled_back") {
      // An earlier reason is set so the test can see it replaced by post_handoff_reason.
      current.failure_reason = "an earlier reason";
    }
    ASSERT_TRUE(selfupdate::write_journal(p.root.layout, current));

    auto answer = p.run();
    ASSERT_TRUE(answer) << c.state << ": " << answer.error().message();
    EXPECT_EQ(*answer, rolled_back_answer) << c.state;
    const auto journal = p.root.journal();
    ASSERT_TRUE(journal) << c.state;
    EXPECT_EQ(journal->operation_id, p.required.journal.operation_id) << c.state;
    EXPECT_EQ(journal->state, "rolled_back") << c.state;
    EXPECT_EQ(journal->failure_reason, post_handoff_reason) << c.state;
    const selfupdate::GenerationSlot source{p.root.source_dir.string(), p.root.source_identity};
    // After the run the pointer is version 1, with the source generation in both slots.
    EXPECT_EQ(*p.root.pointer(), (selfupdate::GenerationPointer{1, source, source})) << c.state;
    EXPECT_FALSE(fs::exists(p.gate())) << c.state;
    EXPECT_EQ(p.fences, 1) << c.state;
  }
}

// A journal that cannot be read, whether its bytes are corrupt or its path is a link, does not
// stop the rollback. The handed journal is written as rolled_back in its place.
TEST(PostHandoffRollbackTest, AJournalThatDoesNotReadIsRolledBackAsHanded) {
  enum class Unread { corrupt, linked };
  for (const auto unread : {Unread::corrupt, Unread::linked}) {
    const char* name = unread == Unread::corrupt ? "corrupt" : "linked";
    PostHandoff p;
    if (unread == Unread::corrupt) {
      launcher::testing::write_bytes(p.journal_path(), "{not a journal");
    } else {
      // Refused by the read, which follows no link, though the file it names is a journal.
      const auto elsewhere = p.root.layout.data_root / "elsewhere.json";
      ASSERT_TRUE(selfupdate::write_journal(p.root.layout, p.required.journal));
      // The journal's bytes are moved aside and a link is left at the journal path, pointing at
      // them.
      fs::rename(p.journal_path(), elsewhere);
      fs::create_symlink(elsewhere, p.journal_path());
    }

    auto answer = p.run();
    ASSERT_TRUE(answer) << name << ": " << answer.error().message();
    EXPECT_EQ(*answer, rolled_back_answer) << name;
    // The path now reads as a journal, so the run has written a real file where the corrupt bytes
    // or the link stood.
    const auto journal = p.root.journal();
    ASSERT_TRUE(journal) << name;
    EXPECT_EQ(journal->operation_id, p.required.journal.operation_id) << name;
    EXPECT_EQ(journal->state, "rolled_back") << name;
    EXPECT_EQ(journal->failure_reason, post_handoff_reason) << name;
    const selfupdate::GenerationSlot source{p.root.source_dir.string(), p.root.source_identity};
    EXPECT_EQ(*p.root.pointer(), (selfupdate::GenerationPointer{1, source, source})) << name;
    EXPECT_FALSE(fs::exists(p.gate())) << name;
    EXPECT_EQ(p.fences, 1) << name;
  }
}

// When another process holds the lock, or a write fails, the run returns a conflict error but
// still fences once.
TEST(PostHandoffRollbackTest, BlockedOrFailedRollbacksFenceAndSaySo) {
  {
    PostHandoff p;
    ASSERT_TRUE(selfupdate::write_journal(p.root.layout, p.required.journal));
    const std::string journal_bytes = launcher::testing::read_bytes(p.journal_path());
    // The second lock stays held until the end of this block, so the run finds the data root
    // already owned.
    auto other = owner::OwnerLock::acquire_once(p.root.layout.data_root);
    ASSERT_TRUE(other);
    EXPECT_EQ(
        p.run().error(),
        CoreError::conflict(
            "post-handoff rollback blocked: lock held after post-release activation timeout"));
    // A blocked run changes nothing on disk: the journal keeps its bytes and the gate remains.
    EXPECT_EQ(launcher::testing::read_bytes(p.journal_path()), journal_bytes);
    EXPECT_TRUE(fs::exists(p.gate()));
    EXPECT_EQ(p.fences, 1);
  }
  const auto failed = CoreError::conflict("post-handoff rollback failed; lock state uncertain");
  {
    PostHandoff p;
    ASSERT_TRUE(selfupdate::write_journal(p.root.layout, p.required.journal));
    fs::remove(p.pointer_path());
    // A directory at the pointer path makes the pointer write fail.
    fs::create_directory(p.pointer_path());  // the pointer cannot be written
    EXPECT_EQ(p.run().error(), failed);
    // The journal was already moved to rollback_pending before the pointer write failed, and it
    // stays there.
    EXPECT_EQ(p.root.journal()->state, "rollback_pending") << "left for the next recovery";
    EXPECT_EQ(p.fences, 1);
  }
}

}  // namespace
}  // namespace launcher::service
