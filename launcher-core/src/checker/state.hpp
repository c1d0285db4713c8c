// The update checker's state document "update-checker.json" in the checker's state directory
// (the daemon's data root): per game and channel what the last applied check found, when checks
// were tried, the back-off and the rollout verdict, and the machine's rollout roll.
//
// A missing document reads as a fresh state with a newly drawn roll and nothing is written; the
// first save fixes the roll for the life of the file. A document that cannot be read stays as it
// is: every load fails until it is removed or repaired, so no check can overwrite it.
//
// Any thread; neither operation takes a lock. A save replaces the document atomically; callers
// that load, change and save serialize that sequence themselves (the command service's checker
// mutex). Stable: the document outlives the process that wrote it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::checker {

inline constexpr std::string_view checker_state_file_name = "update-checker.json";
inline constexpr std::uint32_t checker_state_schema = 1;

// The verdict word of a channel never checked, and of a stored word not recognised.
inline constexpr std::string_view default_snapshot_verdict = "up_to_date";

struct ChannelSnapshot {
  std::optional<std::string> installed_digest;
  std::optional<std::string> candidate_digest;
  std::optional<std::uint64_t> candidate_release_sequence;
  std::uint64_t last_successful_check = 0;  // Unix seconds; 0 = never
  std::uint64_t last_attempt = 0;           // Unix seconds; 0 = never
  std::uint64_t backoff_until = 0;          // Unix seconds; 0 = no back-off
  std::string rollout_verdict = std::string(default_snapshot_verdict);

  friend bool operator==(const ChannelSnapshot&, const ChannelSnapshot&) = default;
};

struct CheckerState {
  std::uint32_t schema = checker_state_schema;
  double machine_roll = 0;                          // 0 <= roll < 1
  std::map<std::string, ChannelSnapshot> channels;  // keyed "{game}/{channel}"

  friend bool operator==(const CheckerState&, const CheckerState&) = default;
};

// Reads "update-checker.json" in `state_dir`. Absent: a fresh state. Otherwise `Io`
// "update-checker state read failed: {}", "update-checker state corrupt at {path}: {reader}",
// "update-checker state has unsupported schema {n}" or "update-checker state carries an
// out-of-range machine roll". Never writes, moves or repairs the file.
std::expected<CheckerState, CoreError> load_checker_state(const std::filesystem::path& state_dir);

// The document's bytes read by the rules of `load_checker_state`; `path` names it in messages.
std::expected<CheckerState, CoreError> read_checker_state(std::string_view bytes,
                                                          const std::filesystem::path& path);

// Writes `state` whole, compact (keys "schema", "machine_roll", "channels"; channel keys in
// ascending byte order; no whitespace, no trailing newline), through the install store's durable
// document commit, creating `state_dir` first. `Io` "update-checker dir create failed: {}",
// `Serialization` "update-checker state does not serialize: {}", or the commit's `Io` unchanged
// (the previous document then stays).
std::expected<void, CoreError> save_checker_state(const std::filesystem::path& state_dir,
                                                  const install::InstallStore& store,
                                                  const CheckerState& state);

// Schema 1, no channels and a roll drawn from a random UUID (as a big-endian 128-bit number,
// modulo 1,000,000, divided by 1,000,000). `Io` only when the random source cannot deliver.
std::expected<CheckerState, CoreError> fresh_checker_state();

}  // namespace launcher::checker

namespace launcher::codec {

template <>
struct RecordTraits<checker::ChannelSnapshot> {
  using R = checker::ChannelSnapshot;
  static constexpr std::string_view name = "ChannelSnapshot";
  static constexpr auto fields = std::tuple{
      field("installed_digest", &R::installed_digest).default_absent().omit_absent(),
      field("candidate_digest", &R::candidate_digest).default_absent().omit_absent(),
      field("candidate_release_sequence", &R::candidate_release_sequence)
          .default_absent()
          .omit_absent(),
      field("last_successful_check", &R::last_successful_check).defaults([] {
        return std::uint64_t{0};
      }),
      field("last_attempt", &R::last_attempt).defaults([] { return std::uint64_t{0}; }),
      field("backoff_until", &R::backoff_until).defaults([] { return std::uint64_t{0}; }),
      field("rollout_verdict", &R::rollout_verdict).defaults([] {
        return std::string(checker::default_snapshot_verdict);
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::checker::ChannelSnapshot);

template <>
struct RecordTraits<checker::CheckerState> {
  using R = checker::CheckerState;
  static constexpr std::string_view name = "CheckerState";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("machine_roll", &R::machine_roll),
      field("channels", &R::channels).defaults([] {
        return std::map<std::string, checker::ChannelSnapshot>{};
      }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::checker::CheckerState);

}  // namespace launcher::codec
