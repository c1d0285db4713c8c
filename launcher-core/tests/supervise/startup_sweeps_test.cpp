/*
 * Checks the startup sweeps that delete leftover snapshot directories and monitor files whose
 * instance ids are not in a kept set, and that each sweep returns how many entries it removed.
 * Fixtures go in a temporary tree and include read-only snapshot directories and a symlink, so
 * removal must handle sealed trees without following links. Monitor files are removed only when
 * their exit record shows the monitor finished, or when their names fit no id. The last test feeds
 * the owner's protected_sweep_ids, built from owner state and the quarantine directory, into both
 * sweeps.
 */
#include "supervise/startup_sweeps.hpp"

#include <gtest/gtest.h>

#include "launch/snapshot.hpp"
#include "owner/state.hpp"
#include "support/temp_tree.hpp"

namespace launcher::supervise {
namespace {

using testing::TempTree;

// With no "snapshots" or "monitors" directory, both sweeps report 0 and create neither.
TEST(StartupSweeps, MissingDirectoriesCountNothingAndCreateNothing) {
  TempTree root;
  EXPECT_EQ(sweep_orphan_snapshots(root.path(), {}), 0u);
  EXPECT_EQ(sweep_orphan_monitor_files(root.path(), {}), 0u);
  EXPECT_FALSE(root.exists("snapshots"));
  EXPECT_FALSE(root.exists("monitors"));
}

TEST(StartupSweeps, SnapshotsOfInstancesNotKeptAreRemoved) {
  TempTree root;
  root.dir("snapshots");
  // Three instance directories; only "b" is kept below.
  for (const char* id : {"a", "b", "c"}) root.dir(std::string("snapshots/") + id);
  root.dir("snapshots/a/bin");
  root.file("snapshots/a/bin/java", "x");
  ::chmod((root / "snapshots/a/bin").c_str(), 0555);  // sealed like a real snapshot
  ::chmod((root / "snapshots/a").c_str(), 0555);
  // A link in "snapshots" goes without its target being touched.
  root.dir("elsewhere");
  root.file("elsewhere/keep", "k");
  // "d" is a symlink to a real directory outside "snapshots".
  root.link("snapshots/d", "../elsewhere");

  // The count is 3 because a, c and the link d are removed and b is kept; the sealed "a" tree goes
  // too.
  EXPECT_EQ(sweep_orphan_snapshots(root.path(), {"b"}), 3u);
  EXPECT_FALSE(root.exists("snapshots/a"));
  EXPECT_TRUE(root.exists("snapshots/b"));
  EXPECT_FALSE(root.exists("snapshots/c"));
  EXPECT_FALSE(root.exists("snapshots/d"));
  // The link was removed without following it, so its target's file is untouched.
  EXPECT_EQ(root.read("elsewhere/keep"), "k");
}

TEST(StartupSweeps, MonitorFilesGoOnlyOnceTheirMonitorFinished) {
  TempTree root;
  root.dir("monitors");
  for (const char* name : {"a.json", "a.logtail", "a.exit.json",  // finished, not kept
                           "b.json", "b.logtail",                 // may still run
                           "k.json", "k.logtail", "k.exit.json",  // kept
                           "x.tmp-123-abc", "notes.txt", ".exit.json"}) {
    root.file(std::string("monitors/") + name, "{}");
  }
  // A directory with a monitor-like name is not a file and is left alone.
  root.dir("monitors/sub.json");
  EXPECT_EQ(sweep_orphan_monitor_files(root.path(), {"k"}), 6u);
  for (const char* gone :
       {"a.json", "a.logtail", "a.exit.json", "x.tmp-123-abc", "notes.txt", ".exit.json"}) {
    EXPECT_FALSE(root.exists(std::string("monitors/") + gone)) << gone;
  }
  for (const char* kept :
       {"b.json", "b.logtail", "k.json", "k.logtail", "k.exit.json", "sub.json"}) {
    EXPECT_TRUE(root.exists(std::string("monitors/") + kept)) << kept;
  }

  // The empty id is its own exit record, and stays while it is kept.
  root.file("monitors/.exit.json", "{}");
  // Keeping "" protects ".exit.json"; b's files are still unfinished, so nothing is removed.
  EXPECT_EQ(sweep_orphan_monitor_files(root.path(), {"", "k"}), 0u);
  EXPECT_TRUE(root.exists("monitors/.exit.json"));
}

TEST(StartupSweeps, SnapshotRemovalRefusesNamesOutsideItsDirectory) {
  TempTree root;
  root.dir("snapshots");
  root.file("precious", "p");
  // None of these names may resolve to "snapshots" itself or to its parent.
  launch::remove_snapshot(root.path(), "..");
  launch::remove_snapshot(root.path(), ".");
  launch::remove_snapshot(root.path(), "");
  EXPECT_EQ(root.read("precious"), "p");
  EXPECT_TRUE(root.exists("snapshots"));
}

// The adopted id comes from the owner's instances, the quarantined one from
// instances/quarantine/inst-q.json, and inst-orphan from neither.
TEST(StartupSweeps, TheOwnersKeptIdsCoverAdoptedAndQuarantinedInstances) {
  TempTree root;
  auto state = owner::OwnerState::create();
  ASSERT_TRUE(state);
  owner::InstanceRecord adopted;
  adopted.instance_id = "adopted-ostrel-42";
  adopted.status = "running";
  state->instances[adopted.instance_id] = adopted;
  root.dir("instances");
  root.dir("instances/quarantine");
  root.file("instances/quarantine/inst-q.json", "{}");
  root.dir("snapshots");
  root.dir("monitors");
  for (const char* id : {"adopted-ostrel-42", "inst-q", "inst-orphan"}) {
    root.dir(std::string("snapshots/") + id);
    for (const char* suffix : {".json", ".logtail", ".exit.json"}) {
      root.file(std::string("monitors/") + id + suffix, "{}");
    }
  }
  const auto kept = owner::protected_sweep_ids(*state, root.path());
  // Only inst-orphan's directory goes, and because all three of its monitor files exist with an
  // exit record, 3 monitor files go.
  EXPECT_EQ(sweep_orphan_snapshots(root.path(), kept), 1u);
  EXPECT_EQ(sweep_orphan_monitor_files(root.path(), kept), 3u);
  for (const char* id : {"adopted-ostrel-42", "inst-q"}) {
    EXPECT_TRUE(root.exists(std::string("snapshots/") + id)) << id;
    EXPECT_TRUE(root.exists(std::string("monitors/") + id + ".logtail")) << id;
  }
  EXPECT_FALSE(root.exists("snapshots/inst-orphan"));
  EXPECT_FALSE(root.exists("monitors/inst-orphan.logtail"));
}

}  // namespace
}  // namespace launcher::supervise
