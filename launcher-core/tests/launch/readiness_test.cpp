// The readiness wait's failure branches, on a real install store and owner state. The client's
// process id is 1, which termination always refuses to signal, so nothing is ever signalled; the
// end the teardown waits for is published by the test the way a reaper would.
#include "launch/readiness.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "launch/ack.hpp"
#include "supervise/live_state.hpp"
#include "supervise/supervision.hpp"
#include "support/hooked_install_fs.hpp"
#include "support/launch_root.hpp"
#include "support/log_capture.hpp"

namespace launcher::launch {
namespace {

using namespace std::chrono_literals;

// The text that termination logs when asked to signal PID 1. Every teardown in these tests hits
// it, since every wait uses PID 1.
constexpr std::string_view refusal = "refusing to signal PID 0/1";

// Matches a whole captured log line exactly, not a substring of one.
bool logged(const testing::LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Each fixture owns a fresh launch root with a one-file install, so the cases share no store or
// state.
struct ReadinessFixture {
  testing::LaunchRoot root;
  testing::InstalledGame game = root.install({{"client.jar", "client"}});

  ReadinessWait wait_for(std::string instance_id, std::string nonce) const {
    ReadinessWait wait;
    wait.params.game = game.game;
    wait.params.channel = game.channel;
    wait.params.profile = "main";
    wait.version = game.digest;
    wait.instance_id = std::move(instance_id);
    wait.pid = 1;
    wait.nonce = std::move(nonce);
    wait.ack_dir = root.root() / "instances" / (wait.instance_id + ".ack");
    wait.ready = std::make_shared<std::atomic<bool>>(false);
    wait.readiness_timed_out = std::make_shared<std::atomic<bool>>(false);
    // Short poll and teardown timings keep each failing wait brief.
    wait.timings.poll = 5ms;
    wait.timings.teardown_wait = 100ms;
    // The ack directory must exist before acknowledge writes its file into it.
    std::filesystem::create_directories(wait.ack_dir);
    return wait;
  }
  // Opens a launch attempt of the active generation for `instance_id`; its nonce.
  std::string begin_attempt(const std::string& instance_id) const {
    // The channel lock is held across the call to the store's locked attempt method.
    const auto lock = root.store.lock_for(game.game, game.channel);
    const std::lock_guard held(*lock);
    auto nonce = root.store.begin_attempt_exact_locked(game.game, game.channel, game.digest,
                                                       game.generation, 0, instance_id);
    EXPECT_TRUE(nonce) << nonce.error().debug();
    // On failure the nonce is empty, and the EXPECT above has already failed the test.
    return nonce.value_or("");
  }
  // The client's acknowledgement of the launch `wait` describes.
  static void acknowledge(const ReadinessWait& wait) {
    // The acknowledgement echoes game, channel, version and nonce as JSON, at the path that
    // ack_file_path derives from the ack directory and the nonce.
    std::ofstream(ack_file_path(wait.ack_dir, wait.nonce))
        << fmt::format(R"({{"game":"{}","channel":"{}","version":"{}","nonce":"{}"}})",
                       wait.params.game, wait.params.channel, wait.version, wait.nonce);
  }
  // The client's end as its reaper publishes it.
  void ended(const std::string& instance_id, supervise::TerminalKind kind) const {
    root.supervision->live()->outcomes.with([&](auto& outcomes) {
      // Publishes a terminal outcome of the given kind for the instance in the live outcomes map.
      outcomes[instance_id] = supervise::TerminalOutcome{"", std::nullopt, kind};
    });
  }
  // Makes the supervision's install store fail every `step` on the activation documents.
  void fail_store_step(testing::InstallFsStep failing) const {
    root.supervision->set_install_store(install::InstallStore(
        root.install_root(), std::make_shared<testing::HookedInstallFs>(
                                 [failing](testing::InstallFsStep step,
                                           std::string_view name) -> std::optional<files::IoError> {
                                   // Only activation documents fail, and only at the chosen step;
                                   // every other name or step gets nullopt and proceeds.
                                   if (step == failing && name.starts_with("activation")) {
                                     return testing::injected_io_failure();
                                   }
                                   return std::nullopt;
                                 })));
  }
  std::size_t pending_attempts() const {
    auto record = root.store.read_activation(game.game, game.channel);
    // An unreadable record yields 99, a count that no assertion here expects.
    return record ? record->pending_attempts.size() : 99;
  }
};

TEST(ReadinessFailureTest, EachConfirmationFailureTearsTheClientDownWithItsText) {
  struct Case {
    const char* what;
    // Prepares the store and the acknowledgement; the expected message.
    std::function<std::string(ReadinessFixture&, ReadinessWait&)> arrange;
  };
  // Two cases give the wrong ownership and two make the store fail. Each one must still end in an
  // Io error, a refused kill and a ready flag that is set.
  const Case cases[] = {
      {"an attempt of another instance",
       [](ReadinessFixture& f, ReadinessWait& wait) {
         wait.nonce = f.begin_attempt("inst-other");
         return std::string("readiness confirm failed: attempt belongs to another instance");
       }},
      {"no attempt carries the nonce",
       [](ReadinessFixture&, ReadinessWait& wait) {
         // A nonce that no attempt carries gets the same text as an attempt owned by another
         // instance.
         wait.nonce = "nonce-of-nobody";
         return std::string("readiness confirm failed: attempt belongs to another instance");
       }},
      {"the activation record cannot be read",
       [](ReadinessFixture& f, ReadinessWait& wait) {
         wait.nonce = f.begin_attempt(wait.instance_id);
         f.fail_store_step(testing::InstallFsStep::read_doc);
         // The expected text is built from the failing store's own error, so it follows the
         // injected failure's message.
         const auto owner =
             f.root.supervision->install_store()->pending_nonce_owner("ostrel", "live", wait.nonce);
         EXPECT_FALSE(owner);
         return owner ? std::string("<read>")
                      : "readiness confirm failed: " + owner.error().message();
       }},
      {"the confirmation cannot be stored",
       [](ReadinessFixture& f, ReadinessWait& wait) {
         wait.nonce = f.begin_attempt(wait.instance_id);
         f.fail_store_step(testing::InstallFsStep::commit_doc);
         // Only the prefix is fixed here; the test below looks for the injected failure in the
         // rest.
         return std::string("readiness confirm failed: ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReadinessFixture f;
    // Every case waits for inst-r with an empty nonce, which arrange replaces.
    auto wait = f.wait_for("inst-r", "");
    const std::string expected = c.arrange(f, wait);
    ReadinessFixture::acknowledge(wait);
    // The end is published before wait_readiness runs, so its teardown already has an outcome to
    // find.
    f.ended("inst-r", supervise::TerminalKind::Stopped);
    testing::LogCapture log;
    const auto result = wait_readiness(*f.root.supervision, wait);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CoreError::Kind::Io) << result.error().debug();
    EXPECT_TRUE(result.error().fields()[0].starts_with(expected)) << result.error().debug();
    // A message ending in ": " marks the injected-failure cases, whose tail is only searched, not
    // compared.
    if (expected.ends_with(": ")) {
      EXPECT_NE(result.error().fields()[0].find("injected failure"), std::string::npos);
    } else {
      EXPECT_EQ(result.error(), CoreError::io(expected));
    }
    EXPECT_TRUE(logged(log, fmt::format("warning: fail_wait kill refused: {}", refusal)));
    // The stop was requested before the teardown, so the end counts as no crash.
    EXPECT_TRUE(wait.ready->load());
  }
}

TEST(ReadinessFailureTest, AClientStoppedWhileStartingDropsItsAttempt) {
  ReadinessFixture f;
  const auto nonce = f.begin_attempt("inst-s");
  // The attempt is pending before the wait, so the count of 0 afterwards shows that the wait
  // dropped it.
  ASSERT_EQ(f.pending_attempts(), 1u);
  const auto wait = f.wait_for("inst-s", nonce);
  f.ended("inst-s", supervise::TerminalKind::Stopped);
  EXPECT_EQ(wait_readiness(*f.root.supervision, wait),
            std::unexpected(CoreError::io("client stopped before reporting readiness")));
  EXPECT_EQ(f.pending_attempts(), 0u);
}

TEST(ReadinessFailureTest, WithoutAnInstallStoreTheClientIsTornDownAlone) {
  ReadinessFixture f;
  // This supervision uses the same root and owner state but never has an install store set.
  auto storeless = std::make_shared<supervise::Supervision>(f.root.root(), f.root.state, false,
                                                            testing::short_supervision_timings());
  const auto wait = f.wait_for("inst-n", "n1");
  {
    testing::LogCapture log;
    // With no end published, the teardown cannot be confirmed, so the error is
    // unresolved_termination. It joins the store error, the teardown refusal and the refused kill.
    EXPECT_EQ(wait_readiness(*storeless, wait),
              std::unexpected(CoreError::unresolved_termination(
                  "inst-n", fmt::format("io error: install root not configured; teardown refused: "
                                        "{} child teardown unconfirmed",
                                        refusal))));
    EXPECT_TRUE(logged(log, fmt::format("warning: launch teardown kill refused: {}", refusal)));
  }
  // Once the end is published, the same wait fails with the store error alone.
  storeless->live()->outcomes.with([&](auto& outcomes) {
    outcomes["inst-n"] =
        supervise::TerminalOutcome{"", std::nullopt, supervise::TerminalKind::Stopped};
  });
  EXPECT_EQ(wait_readiness(*storeless, wait),
            std::unexpected(CoreError::io("install root not configured")));
}

}  // namespace
}  // namespace launcher::launch
