// Instance records: one JSON file per game instance the daemon supervises, so that a later daemon
// finds the games that outlived their daemon; the verdict on a record; and the quarantine that
// keeps untrusted records aside.
//
// Files: "instances/{instance id}.json" in the data root; quarantined records keep their file
// name in "instances/quarantine". The record is written pretty with every key present (absent
// values as null); it is read from an object (unknown keys ignored, a repeated key refused) or
// from a positional array of its 13 values. An instance id read from disk must be a safe id
// before it names any path: a record whose id is not reads as unparsable. Stable: the file
// format outlives the daemon that wrote it.
//
// Pure values and stateless operations; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "platform/process_identity.hpp"

namespace launcher::owner {

inline constexpr std::string_view instances_dir_name = "instances";
inline constexpr std::string_view quarantine_dir_name = "quarantine";
inline constexpr std::string_view instance_record_extension = ".json";
inline constexpr std::string_view running_status = "running";

struct InstanceRecord {
  std::string instance_id;
  std::uint32_t pid = 0;
  std::string game;
  std::string channel;
  std::string profile;  // empty: no profile lease, no reservation
  std::string version_digest;
  std::uint64_t version_generation = 0;
  std::string runtime_digest;
  std::int64_t started_at = 0;                      // Unix seconds
  std::optional<std::uint64_t> process_start_time;  // whole seconds, as the system reports
  std::optional<platform::StartNanos> process_start_time_nanos;
  std::optional<std::string> boot_identity;
  std::string status;  // "starting", "running", ...

  friend bool operator==(const InstanceRecord&, const InstanceRecord&) = default;
};

// Lower-case ASCII letters, digits, '_' and '-', 1 to 128 bytes: every id the system makes
// ("inst-{uuid}", "adopted-{game}-{pid}") and never ".", ".." or a path.
bool is_safe_instance_id(std::string_view id);

enum class Verdict : std::uint8_t {
  adoptable = 0,        // alive, provably the same process, version and runtime named
  verifiably_dead = 1,  // gone, a zombie, or the pid now names another process
  uncertain = 2,        // neither can be proven, or the record is incomplete
};

// Judges a record against the running system; never fails.
Verdict verify_record(const InstanceRecord& record);

// Moves the record file `record_path` into "quarantine" inside `instances_dir` (replacing a file
// of that name there), by rename or else by copy and removal; true when it was moved.
bool quarantine_record(const std::filesystem::path& instances_dir,
                       const std::filesystem::path& record_path);

// The file names in "quarantine" inside `instances_dir` (invalid UTF-8 replaced); empty when it
// cannot be listed.
std::vector<std::string> rescan_quarantine(const std::filesystem::path& instances_dir);

// The 128-bit start time, read from an unsigned integer and written as one while it fits 64 bits.
struct StartNanosCodec {
  template <class S>
  static codec::ReadResult<platform::StartNanos> read(S& src) {
    static constexpr std::string_view expect = "u128";
    auto token = src.peek();
    if (!token) return std::unexpected(token.error());
    if (*token != codec::Token::number) return std::unexpected(src.invalid_type(expect));
    auto n = src.read_number();
    if (!n) return std::unexpected(n.error());
    if (n->kind == codec::Number::Kind::unsigned_int) return platform::StartNanos{n->u};
    constexpr double two_to_128 = 340282366920938463463374607431768211456.0;
    if (n->kind == codec::Number::Kind::floating && n->f >= 18446744073709551616.0 &&
        n->f < two_to_128 && n->f == static_cast<double>(static_cast<platform::StartNanos>(n->f))) {
      return static_cast<platform::StartNanos>(n->f);
    }
    if (n->kind == codec::Number::Kind::signed_int) {
      return std::unexpected(
          src.error(codec::msg::invalid_value(codec::msg::describe_signed(n->i), expect)));
    }
    return std::unexpected(
        src.error(codec::msg::invalid_type(codec::msg::describe_float(n->f), expect)));
  }
  template <class K>
  static void write(K& sink, platform::StartNanos value) {
    // Beyond 64 bits (after the year 2554) only an approximation can be written.
    if (value >> 64 == 0) {
      sink.u64(static_cast<std::uint64_t>(value));
    } else {
      sink.f64(static_cast<double>(value));
    }
  }
};

}  // namespace launcher::owner

namespace launcher::codec {

template <>
struct RecordTraits<owner::InstanceRecord> {
  using R = owner::InstanceRecord;
  static constexpr std::string_view name = "InstanceRecord";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("pid", &R::pid),
      field("game", &R::game),
      field("channel", &R::channel),
      field("profile", &R::profile),
      field("version_digest", &R::version_digest).defaults([] { return std::string(); }),
      field("version_generation", &R::version_generation).defaults([] { return std::uint64_t{0}; }),
      field("runtime_digest", &R::runtime_digest).defaults([] { return std::string(); }),
      field("started_at", &R::started_at),
      field("process_start_time", &R::process_start_time).optional(),
      field<NullableCodec<owner::StartNanosCodec>>("process_start_time_nanos",
                                                   &R::process_start_time_nanos)
          .optional(),
      field("boot_identity", &R::boot_identity).optional(),
      field("status", &R::status),
  };
  static std::expected<void, std::string> check(const R& record) {
    if (owner::is_safe_instance_id(record.instance_id)) return {};
    return std::unexpected("instance_id is not a safe single name: " +
                           msg::describe_string(record.instance_id));
  }
};
LAUNCHER_CODEC_EXTERN(launcher::owner::InstanceRecord);

}  // namespace launcher::codec
