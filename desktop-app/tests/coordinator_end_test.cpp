// How the upgrade child's coordinator ends: each end's line, exit code and whether the data root
// is given back, proven on a real owner server in a forked process.
#include "coordinator_end.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "owner/lock.hpp"
#include "owner/owner_server.hpp"
#include "support/fake_daemon_service.hpp"
#include "support/temp_tree.hpp"

namespace launcher::app {
namespace {

using namespace std::chrono_literals;

// One expected outcome per CoordinatorEnd: the detail passed in, the exact stderr line (none for
// commit_lost), whether the owner server is stopped, and the exit code the process must end with.
struct CoordinatorEndRow {
  CoordinatorEnd end;
  std::string detail;
  std::optional<std::string> line;
  bool stops_server;
  int exit_code;
};

// Lets gtest name a failing row by its expected line rather than dumping the struct's bytes; rows
// without a line print "(no line)".
void PrintTo(const CoordinatorEndRow& row, std::ostream* out) {
  *out << (row.line ? *row.line : std::string("(no line)"));
}

std::vector<CoordinatorEndRow> coordinator_end_rows() {
  using E = CoordinatorEnd;
  // In this table every row that stops the server exits 0 and every row that leaves it running
  // exits 1. Only finalize_superseded carries a detail, and its line ends with that detail after a
  // colon.
  return {
      {E::fenced_during_readiness, "",
       "coordinator standing down: authority fenced during readiness; no commit", true, 0},
      {E::readiness_deadline_elapsed, "",
       "coordinator standing down: absolute readiness deadline elapsed; no commit", true, 0},
      {E::commit_lost, "", std::nullopt, false, 1},
      {E::fenced_awaiting_parent, "",
       "coordinator standing down: authority fenced while awaiting parent exit; no finalization",
       true, 0},
      {E::fenced_before_finalization, "",
       "coordinator standing down: authority fenced before finalization; no finalization", true, 0},
      {E::identity_uninspectable, "", "winner identity uninspectable; standing down", false, 1},
      {E::finalize_lost, "", "finalize arbitration lost; an observer owns the commit", false, 1},
      {E::finalize_superseded, "journal moved on",
       "winner superseded during finalize arbitration: journal moved on", false, 1},
  };
}

// A lost authority wins over the deadline: the non-authoritative cases end as fenced even at 75 s,
// well past the 59 s limit.
TEST(CoordinatorEndTest, TheReadinessLoopStandsDownOnLostAuthorityThenPastWholeSeconds) {
  struct Case {
    bool authoritative;
    selfupdate::Duration elapsed;
    std::optional<CoordinatorEnd> end;
  };
  const std::vector<Case> cases = {
      {true, 0s, std::nullopt},
      {true, 59s, std::nullopt},
      {true, 59s + 999ms, std::nullopt},  // 59 whole seconds do not exceed 59
      {true, 60s, CoordinatorEnd::readiness_deadline_elapsed},
      {false, 0s, CoordinatorEnd::fenced_during_readiness},
      {false, 75s, CoordinatorEnd::fenced_during_readiness},
  };
  // An empty result means the readiness loop keeps waiting; the stream output identifies the
  // failing case.
  for (const auto& c : cases) {
    EXPECT_EQ(readiness_stand_down(c.authoritative, c.elapsed, 59s), c.end)
        << c.authoritative << " " << c.elapsed.count();
  }
}

// Each row ends the coordinator in a forked child, because end_coordinator ends the process it
// runs in.
class CoordinatorEndDeathTest : public ::testing::TestWithParam<CoordinatorEndRow> {
 protected:
  // The forked child and the parent test compute the same path, so the parent can inspect the
  // discovery file after the child is gone.
  std::filesystem::path root() const { return tmp_.path() / "root"; }

  // In the forked process: a readiness-only owner server on the root, then the end.
  [[noreturn]] void serve_then_end(const CoordinatorEndRow& row) {
    auto lock = owner::OwnerLock::acquire_once(root());
    // Exit codes 90 and 91 differ from the rows' codes 0 and 1, so a setup failure shows as a
    // wrong exit code and cannot pass.
    if (!lock) std::_Exit(90);
    owner::OwnerServerDeps deps;
    deps.make_service = launcher::testing::factory_for(service_);
    deps.fetch = net::FetchConfig::for_tests("test authority", {{"cdn.example", 1}});
    auto server = owner::OwnerServer::start_with_lock_in_mode(std::move(*lock), root(), "public",
                                                              false, true, std::move(deps));
    if (!server) std::_Exit(91);
    // The helper is [[noreturn]]: the process must end inside end_coordinator, with the row's
    // code.
    end_coordinator(**server, coordinator_exit(row.end, row.detail));
  }

  launcher::testing::TempTree tmp_;
  std::shared_ptr<launcher::testing::FakeDaemonService> service_ =
      std::make_shared<launcher::testing::FakeDaemonService>();
};

TEST_P(CoordinatorEndDeathTest, WritesItsLineStopsTheServerOrNotAndExitsWithItsCode) {
  // The "fast" style forks without re-executing the binary, so the child uses this fixture's temp
  // tree and fake service directly.
  GTEST_FLAG_SET(death_test_style, "fast");
  const auto& row = GetParam();
  // The pure mapping is checked first; the forked run then shows the same values take effect on a
  // live server.
  EXPECT_EQ(coordinator_exit(row.end, row.detail),
            (CoordinatorExit{row.line, row.stops_server, row.exit_code}));

  // Stderr must be exactly the line plus a newline, or empty when the row has no line.
  EXPECT_EXIT(serve_then_end(row), ::testing::ExitedWithCode(row.exit_code),
              ::testing::Eq(row.line ? *row.line + "\n" : std::string()));
  // A stopped server has withdrawn its discovery file; one left running leaves it standing.
  EXPECT_EQ(std::filesystem::exists(root() / "owner-ipc.json"), !row.stops_server);
}

// Rows carry no identifier-safe name, so the instances are named Row0 to Row7 by their index.
INSTANTIATE_TEST_SUITE_P(EveryEnd, CoordinatorEndDeathTest,
                         ::testing::ValuesIn(coordinator_end_rows()),
                         [](const ::testing::TestParamInfo<CoordinatorEndRow>& info) {
                           return "Row" + std::to_string(info.index);
                         });

}  // namespace
}  // namespace launcher::app
