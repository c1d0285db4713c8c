/*
 * Tests the on-disk supervision export, which lists game processes under an operation id. The
 * export is written as compact JSON to a file named after that id. It can be read back only under
 * the same id, and malformed content is refused both when writing and when reading.
 * adopt_supervision then splits the exported children into surviving and lost by checking each pid
 * against the recorded start time and boot identity. This process serves as the live child, and a
 * forked, already reaped process serves as the dead one.
 */
#include "selfupdate/supervision_export.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "selfupdate/handoff_fixture.hpp"
#include "selfupdate/process_ops.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_tree.hpp"

namespace launcher::selfupdate {
namespace {

using testing::handoff_operation;
using testing::own_pid;
using testing::recorded_identity;
using testing::TempTree;

// Channel and profile are fixed, so only game, pid and identity vary between entries. The start
// time and boot identity come from the given identity, so an entry survives adoption only when
// that identity matches the process now running at the pid.
SupervisedGameProcess exported_game(std::string game, std::uint32_t pid,
                                    const ChildProcessIdentity& identity) {
  return {std::move(game),       "live", "default", pid, identity.process_start_time_nanos,
          identity.boot_identity};
}

TEST(SupervisionExportTest, WrittenCompactlyUnderItsOperationAndReadBack) {
  TempTree tree;
  const auto self = recorded_identity(own_pid());
  const SupervisionExport exported{
      1, handoff_operation, {exported_game("ostrel", own_pid(), self)}};
  ASSERT_TRUE(write_supervision_export(tree.path(), exported));
  // The operation id is part of the file name, so reading under another id finds no file. That
  // gives nullopt, which means absent rather than an error.
  const auto name = "self-update-supervision." + handoff_operation + ".json";
  // The expected bytes show no whitespace and a fixed key order: schema, operation_id, children,
  // and for each child game, channel, profile, pid, process_start_time_nanos, boot_identity.
  EXPECT_EQ(testing::read_bytes(tree / name),
            R"({"schema":1,"operation_id":")" + handoff_operation +
                R"(","children":[{"game":"ostrel","channel":"live","profile":"default","pid":)" +
                std::to_string(own_pid()) + R"(,"process_start_time_nanos":)" +
                std::to_string(self.process_start_time_nanos) + R"(,"boot_identity":")" +
                self.boot_identity + R"("}]})");
  EXPECT_EQ(read_supervision_export(tree.path(), handoff_operation), exported);
  EXPECT_EQ(read_supervision_export(tree.path(), "op-other"), std::nullopt);

  // An empty children list is still well formed. It is written as [] and adopts to two empty
  // lists.
  const SupervisionExport empty{1, "op-empty", {}};
  ASSERT_TRUE(write_supervision_export(tree.path(), empty));
  EXPECT_EQ(testing::read_bytes(tree / "self-update-supervision.op-empty.json"),
            R"({"schema":1,"operation_id":"op-empty","children":[]})");
  const auto adopted = adopt_supervision(empty, RealProcessOps());
  EXPECT_TRUE(adopted.surviving.empty());
  EXPECT_TRUE(adopted.lost.empty());
}

TEST(SupervisionExportTest, MalformedExportsAreNeitherWrittenNorRead) {
  TempTree tree;
  const auto malformed =
      CoreError::invalid_argument("apply_self_update", "supervision export is malformed");
  // An empty operation id and a schema other than 1 fail with the same error, and neither leaves a
  // file behind.
  EXPECT_EQ(write_supervision_export(tree.path(), {1, "", {}}).error(), malformed);
  EXPECT_EQ(write_supervision_export(tree.path(), {2, "op", {}}).error(), malformed);
  EXPECT_TRUE(std::filesystem::is_empty(tree.path()));

  // Unknown keys ("x" inside a child, "y" at top level) are ignored, and a missing channel or
  // profile reads as an empty string.
  testing::write_bytes(tree / "self-update-supervision.op.json",
                       R"({"schema":1,"operation_id":"op","children":[{"game":"g","pid":5,)"
                       R"("process_start_time_nanos":6,"boot_identity":"b","x":0}],"y":1})");
  auto read = read_supervision_export(tree.path(), "op");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->children.at(0), (SupervisedGameProcess{"g", "", "", 5, 6, "b"}));
  // The codec also accepts a positional array form whose elements follow the field order of the
  // JSON object.
  EXPECT_EQ(codec::from_text<SupervisionExport>(R"([1,"op",[["g","c","p",5,6,"b"]]])")->children,
            (std::vector<SupervisedGameProcess>{{"g", "c", "p", 5, 6, "b"}}));

  // Each text is refused: a child without boot_identity, no children key, a duplicated schema key,
  // and pid 4294967296 (2^32), which does not fit in a uint32.
  for (const char* text :
       {R"({"schema":1,"operation_id":"op","children":[{"game":"g","pid":5,)"
        R"("process_start_time_nanos":6}]})",
        R"({"schema":1,"operation_id":"op"})",
        R"({"schema":1,"schema":1,"operation_id":"op","children":[]})",
        R"({"schema":1,"operation_id":"op","children":[{"game":"g","pid":4294967296,)"
        R"("process_start_time_nanos":6,"boot_identity":"b"}]})"}) {
    testing::write_bytes(tree / "self-update-supervision.op.json", text);
    auto refused = read_supervision_export(tree.path(), "op");
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), malformed);
  }
}

TEST(SupervisionExportTest, OnlyGamesStillRunningAsExportedSurviveInExportOrder) {
  const auto self = recorded_identity(own_pid());
  // The child exits at once and waitpid reaps it, so its pid no longer names that process when
  // adoption checks it.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // Each variant differs from the live identity in exactly one field: the start time moved by 1
  // ns, or the boot identity replaced.
  auto restarted = self;
  restarted.process_start_time_nanos += 1;
  auto rebooted = self;
  rebooted.boot_identity = "another-boot";
  const SupervisionExport exported{
      1,
      handoff_operation,
      {exported_game("a", own_pid(), self),
       exported_game("b", static_cast<std::uint32_t>(gone), self),
       exported_game("c", own_pid(), restarted), exported_game("d", own_pid(), self),
       exported_game("e", own_pid(), rebooted)}};
  const auto adopted = adopt_supervision(exported, RealProcessOps());
  auto names = [](const std::vector<SupervisedGameProcess>& games) {
    std::string out;
    for (const auto& g : games) out += g.game;
    return out;
  };
  // "a" and "d" both reuse this process's pid with its exact identity, so a duplicate pid does not
  // stop both surviving. "b" (ended), "c" (start time off by one) and "e" (other boot) are lost.
  // Both lists keep export order.
  EXPECT_EQ(names(adopted.surviving), "ad");
  EXPECT_EQ(names(adopted.lost), "bce");
}

}  // namespace
}  // namespace launcher::selfupdate
