// A data root with two Linux launcher generations for handoff and recovery tests: the running
// source and a staged target whose entry is a shell script (so the probe child is a real process
// doing what the test asks), the pointer on the source and a "staged" journal naming both.
#pragma once

#include <sys/stat.h>

#include <string>
#include <thread>

#include "platform/process_identity.hpp"
#include "selfupdate/generation_fixture.hpp"
#include "selfupdate/handoff_hooks.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/proof.hpp"
#include "support/eventually.hpp"
#include "support/temp_tree.hpp"

namespace launcher::testing {

// What the target's entry does once started.
inline constexpr std::string_view probe_sleeps = "#!/bin/sh\nexec sleep 30\n";
// Exits once its parent has bound it (the journal says "probing"), so that it is still there when
// the parent reads its identity right after starting it, however slowly the parent runs.
inline constexpr std::string_view probe_exits_once_bound =
    "#!/bin/sh\n"
    "until grep -q '\"probing\"' \"$OSTREL_UPGRADE_DATA_ROOT/self-update-journal.json\"; do\n"
    "  sleep 0.01\n"
    "done\n"
    "exit 0\n";

struct HandoffRoot {
  TempTree tree;
  selfupdate::SelfUpdateLayout layout;
  std::string source_identity;
  std::string target_identity;
  std::filesystem::path source_dir;
  std::filesystem::path target_dir;

  explicit HandoffRoot(std::string_view probe_script = probe_sleeps)
      : layout(selfupdate::SelfUpdateLayout::of_data_root(tree / "data")) {
    std::filesystem::create_directories(layout.data_root);
    source_dir = layout.install_root / "launcher-generations" / "source";
    target_dir = layout.install_root / "launcher-generations" / "target";
    source_identity =
        write_linux_generation(source_dir, {{"ostrel-launcher.AppImage", "#!/bin/sh\n"}}, "0.1.28");
    target_identity = write_linux_generation(
        target_dir, {{"ostrel-launcher.AppImage", std::string(probe_script)}}, "0.1.29");
    ::chmod((target_dir / "ostrel-launcher.AppImage").c_str(), 0755);
    (void)selfupdate::write_pointer_phases(layout, {source_dir.string(), source_identity},
                                           std::nullopt);
  }

  selfupdate::SelfUpdateJournal staged() const {
    selfupdate::SelfUpdateJournal j;
    j.operation_id = "op-selfup-1-test";
    j.state = "staged";
    j.source_version = "0.1.28";
    j.target_version = "0.1.29";
    j.artifact_digest = std::string(64, 'a');
    j.source_build_identity = source_identity;
    j.target_build_identity = target_identity;
    j.source_generation_path = source_dir.string();
    j.target_generation_path = target_dir.string();
    j.active_pointer_path = (layout.data_root / "current-generation.json").string();
    j.parent_pid = 1;
    j.updated_at = 1'700'000'000;
    return j;
  }

  std::optional<selfupdate::SelfUpdateJournal> journal() const {
    auto read = selfupdate::read_journal(layout, 1'800'000'000);
    return read && *read ? std::optional(**read) : std::nullopt;
  }
  std::optional<selfupdate::GenerationPointer> pointer() const {
    auto read = selfupdate::read_pointer(layout);
    return read && *read ? std::optional(**read) : std::nullopt;
  }
};

// Hooks whose answers the test sets: a ping (echoing the expected one when `ping_valid`), a proof
// built from the expectation when `proof_state` is set, the drain's answer.
class ScriptedHooks final : public selfupdate::NoopHooks {
 public:
  bool ping_valid = false;
  std::optional<std::string> proof_state;
  std::optional<std::string> epoch = "epoch-1";
  bool drained = true;
  // Real time each ping wait takes, so that a probe has time to do what it does.
  std::chrono::milliseconds real_pause{0};
  // Each ping wait also waits, in real time, for the probe to end: one that exits has then done so
  // before the parent's deadline passes, however slowly it runs.
  bool until_probe_ends = false;
  int unpublished = 0;
  int republished = 0;
  int quiesced = 0;

  std::optional<selfupdate::HealthPing> await_health_ping(const selfupdate::HealthPing& expected,
                                                          selfupdate::Duration) override {
    std::this_thread::sleep_for(real_pause);
    if (until_probe_ends) {
      (void)eventually(
          [pid = static_cast<std::uint32_t>(expected.pid)] {
            const auto record = platform::read_process_record(pid);
            return !record || record->zombie;
          },
          std::chrono::seconds(30));
    }
    if (!ping_valid) return std::nullopt;
    return expected;
  }
  std::optional<selfupdate::ActivationProof> fetch_activation_proof(
      const selfupdate::ProofExpectation& expected) override {
    if (!proof_state || !expected.owner_epoch) return std::nullopt;
    return selfupdate::ActivationProof{*proof_state,       expected.operation_id,
                                       expected.nonce,     expected.build_identity,
                                       expected.owner_pid, *expected.owner_epoch};
  }
  std::optional<std::string> winner_epoch() override { return epoch; }
  void unpublish_discovery() override { ++unpublished; }
  void republish_source_discovery() override { ++republished; }
  bool quiesce_for_handoff(selfupdate::Duration) override {
    ++quiesced;
    return drained;
  }
};

}  // namespace launcher::testing
