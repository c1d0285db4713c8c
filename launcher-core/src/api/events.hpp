// The sequenced events that the owner daemon sends its subscribers: a `CoreEvent` (one of
// fourteen kinds) stamped with the epoch of the owner's event log and its sequence number.
//
// Written as compact text only ({"type": kind, "data": content}; `Heartbeat` has no "data"), read
// from text only. The reader takes "data" before or after "type", other keys anywhere, the tag as
// {"Kind": null}, and the array form [kind, content]; a content must be an object.
//
// Plain values; any thread. Stable: the kind names, their order and every content key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::api {

// `pid` is an unsigned 32-bit field, so a negative value or one above 4294967295 cannot be held in
// it.
struct InstanceStarted {
  std::string instance_id;
  std::string game;
  std::string channel;
  std::string profile;
  std::uint32_t pid = 0;
  friend bool operator==(const InstanceStarted&, const InstanceStarted&) = default;
};

struct InstanceStopped {
  std::string instance_id;
  // An absent `exit_code` is written as null rather than omitted, because its traits use
  // null_absent. InstanceCrashed does the same.
  std::optional<std::int32_t> exit_code;
  friend bool operator==(const InstanceStopped&, const InstanceStopped&) = default;
};

struct InstanceCrashed {
  std::string instance_id;
  std::optional<std::int32_t> exit_code;
  std::string log_tail;
  friend bool operator==(const InstanceCrashed&, const InstanceCrashed&) = default;
};

struct DownloadProgress {
  std::optional<std::string> operation_id;
  std::string game;
  std::string channel;
  std::uint64_t bytes_downloaded = 0;  // of the current artifact
  std::uint64_t total_bytes = 0;       // of the current artifact
  float percent = 0;                   // written as null when not finite
  // The overall counters are omitted from the frame when absent, so readers must not require these
  // keys. They sit beside the per-artifact pair above.
  std::optional<std::uint64_t> overall_bytes_downloaded;
  std::optional<std::uint64_t> overall_total_bytes;
  friend bool operator==(const DownloadProgress&, const DownloadProgress&) = default;
};

struct UpdateAvailable {
  std::string game;
  std::string channel;
  std::string candidate_digest;
  std::uint64_t release_sequence = 0;
  friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};

struct UpdateInstalled {
  std::optional<std::string> operation_id;
  std::string game;
  std::string channel;
  std::string version;  // the release sequence, in decimal
  // `version` is the release sequence as a decimal string, whereas `generation` is a number that
  // is omitted when absent.
  std::optional<std::uint64_t> generation;
  friend bool operator==(const UpdateInstalled&, const UpdateInstalled&) = default;
};

struct VerificationMismatch {
  std::optional<std::string> operation_id;
  std::string game;
  std::string channel;
  std::string artifact;
  std::string expected;
  std::string found;
  friend bool operator==(const VerificationMismatch&, const VerificationMismatch&) = default;
};

struct NewsUpdated {
  std::string game;
  // Read and written through SizeCodec rather than the field's default codec, as
  // surviving_children_reconciled is too.
  std::uint64_t count = 0;
  friend bool operator==(const NewsUpdated&, const NewsUpdated&) = default;
};

struct SettingsChanged {
  std::vector<std::string> updated_keys;
  friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
};

struct SelfUpdateStatus {
  std::string state;
  friend bool operator==(const SelfUpdateStatus&, const SelfUpdateStatus&) = default;
};

struct ReconciliationComplete {
  std::uint64_t surviving_children_reconciled = 0;
  friend bool operator==(const ReconciliationComplete&, const ReconciliationComplete&) = default;
};

struct LockLost {
  std::string reason;
  friend bool operator==(const LockLost&, const LockLost&) = default;
};

struct SubscriptionGap {
  // Worked example: a subscriber resuming at 40 while the owner's log is at 55 receives
  // from_sequence 40 and to_sequence 55.
  std::uint64_t from_sequence = 0;  // the subscriber's resume point
  std::uint64_t to_sequence = 0;    // the owner's latest sequence
  friend bool operator==(const SubscriptionGap&, const SubscriptionGap&) = default;
};

// Carries nothing. Its codec is written by hand below, and it must stay the last alternative,
// because events.cpp finds it by position.
struct Heartbeat {
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// The alternatives in the kinds' declaration order.
using CoreEvent = std::variant<InstanceStarted, InstanceStopped, InstanceCrashed, DownloadProgress,
                               UpdateAvailable, UpdateInstalled, VerificationMismatch, NewsUpdated,
                               SettingsChanged, SelfUpdateStatus, ReconciliationComplete, LockLost,
                               SubscriptionGap, Heartbeat>;

// Entries match the variant by position, so their order must follow CoreEvent. One name too many
// fails to compile; one too few leaves the last entry an empty view.
inline constexpr std::array<std::string_view, std::variant_size_v<CoreEvent>> core_event_kinds = {
    "InstanceStarted", "InstanceStopped",  "InstanceCrashed",        "DownloadProgress",
    "UpdateAvailable", "UpdateInstalled",  "VerificationMismatch",   "NewsUpdated",
    "SettingsChanged", "SelfUpdateStatus", "ReconciliationComplete", "LockLost",
    "SubscriptionGap", "Heartbeat"};

// Looks up the name by the active alternative's index, so the result is right only while
// core_event_kinds keeps the variant order.
inline std::string_view kind_name(const CoreEvent& event) {
  return core_event_kinds[event.index()];
}

struct SequencedEvent {
  std::string epoch;
  std::uint64_t sequence = 0;  // from 1 within an epoch; a gap carries the latest number
  CoreEvent event;
  friend bool operator==(const SequencedEvent&, const SequencedEvent&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

// The contents: objects only, named "struct variant CoreEvent::{Kind}" in reading errors.
struct EventContentTraits {
  static constexpr std::string_view shape = "struct variant";
  // Inherited by the thirteen content traits below. Heartbeat has its own codec instead, so this
  // object-only rule does not apply to it.
  static constexpr bool positional = false;
};

template <>
struct RecordTraits<api::InstanceStarted> : EventContentTraits {
  using R = api::InstanceStarted;
  // The name carries the CoreEvent:: prefix so that it fits into the "struct variant" label of
  // reading errors.
  static constexpr std::string_view name = "CoreEvent::InstanceStarted";
  // These key names are stable content keys; renaming one breaks the peers that read them.
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id), field("game", &R::game), field("channel", &R::channel),
      field("profile", &R::profile),         field("pid", &R::pid),
  };
};
// Declared extern here and instantiated in events.cpp by LAUNCHER_CODEC_INSTANTIATE; every record
// below pairs the two macros the same way.
LAUNCHER_CODEC_EXTERN(launcher::api::InstanceStarted);

template <>
struct RecordTraits<api::InstanceStopped> : EventContentTraits {
  using R = api::InstanceStopped;
  static constexpr std::string_view name = "CoreEvent::InstanceStopped";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("exit_code", &R::exit_code).optional().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::InstanceStopped);

template <>
struct RecordTraits<api::InstanceCrashed> : EventContentTraits {
  using R = api::InstanceCrashed;
  static constexpr std::string_view name = "CoreEvent::InstanceCrashed";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("exit_code", &R::exit_code).optional().null_absent(),
      field("log_tail", &R::log_tail),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::InstanceCrashed);

template <>
struct RecordTraits<api::DownloadProgress> : EventContentTraits {
  using R = api::DownloadProgress;
  static constexpr std::string_view name = "CoreEvent::DownloadProgress";
  // operation_id and both overall counters are omitted when absent, while the per-artifact counts
  // and percent are always written.
  static constexpr auto fields = std::tuple{
      field("operation_id", &R::operation_id).optional().omit_absent(),
      field("game", &R::game),
      field("channel", &R::channel),
      field("bytes_downloaded", &R::bytes_downloaded),
      field("total_bytes", &R::total_bytes),
      field("percent", &R::percent),
      field("overall_bytes_downloaded", &R::overall_bytes_downloaded).optional().omit_absent(),
      field("overall_total_bytes", &R::overall_total_bytes).optional().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::DownloadProgress);

template <>
struct RecordTraits<api::UpdateAvailable> : EventContentTraits {
  using R = api::UpdateAvailable;
  static constexpr std::string_view name = "CoreEvent::UpdateAvailable";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel),
      field("candidate_digest", &R::candidate_digest),
      field("release_sequence", &R::release_sequence),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::UpdateAvailable);

template <>
struct RecordTraits<api::UpdateInstalled> : EventContentTraits {
  using R = api::UpdateInstalled;
  static constexpr std::string_view name = "CoreEvent::UpdateInstalled";
  // operation_id and generation are left out of the frame when absent, unlike the null written for
  // an absent exit_code.
  static constexpr auto fields = std::tuple{
      field("operation_id", &R::operation_id).optional().omit_absent(),
      field("game", &R::game),
      field("channel", &R::channel),
      field("version", &R::version),
      field("generation", &R::generation).optional().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::UpdateInstalled);

template <>
struct RecordTraits<api::VerificationMismatch> : EventContentTraits {
  using R = api::VerificationMismatch;
  static constexpr std::string_view name = "CoreEvent::VerificationMismatch";
  static constexpr auto fields = std::tuple{
      field("operation_id", &R::operation_id).optional().omit_absent(),
      field("game", &R::game),
      field("channel", &R::channel),
      field("artifact", &R::artifact),
      field("expected", &R::expected),
      field("found", &R::found),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::VerificationMismatch);

template <>
struct RecordTraits<api::NewsUpdated> : EventContentTraits {
  using R = api::NewsUpdated;
  static constexpr std::string_view name = "CoreEvent::NewsUpdated";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field<SizeCodec>("count", &R::count),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::NewsUpdated);

template <>
struct RecordTraits<api::SettingsChanged> : EventContentTraits {
  using R = api::SettingsChanged;
  static constexpr std::string_view name = "CoreEvent::SettingsChanged";
  // An empty list is still a value of this field; the traits give it no absent form.
  static constexpr auto fields = std::tuple{field("updated_keys", &R::updated_keys)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::SettingsChanged);

template <>
struct RecordTraits<api::SelfUpdateStatus> : EventContentTraits {
  using R = api::SelfUpdateStatus;
  static constexpr std::string_view name = "CoreEvent::SelfUpdateStatus";
  static constexpr auto fields = std::tuple{field("state", &R::state)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::SelfUpdateStatus);

template <>
struct RecordTraits<api::ReconciliationComplete> : EventContentTraits {
  using R = api::ReconciliationComplete;
  static constexpr std::string_view name = "CoreEvent::ReconciliationComplete";
  static constexpr auto fields = std::tuple{
      field<SizeCodec>("surviving_children_reconciled", &R::surviving_children_reconciled)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::ReconciliationComplete);

template <>
struct RecordTraits<api::LockLost> : EventContentTraits {
  using R = api::LockLost;
  static constexpr std::string_view name = "CoreEvent::LockLost";
  static constexpr auto fields = std::tuple{field("reason", &R::reason)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::LockLost);

template <>
struct RecordTraits<api::SubscriptionGap> : EventContentTraits {
  using R = api::SubscriptionGap;
  static constexpr std::string_view name = "CoreEvent::SubscriptionGap";
  // Both bounds are plain required numbers, with no optional or default rule attached.
  static constexpr auto fields = std::tuple{
      field("from_sequence", &R::from_sequence),
      field("to_sequence", &R::to_sequence),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SubscriptionGap);

// The kind without content: null, or nothing at all under the tag.
template <>
struct Codec<api::Heartbeat> {
  // read is defined in events.cpp. write emits nothing, because the tag alone stands for the kind.
  template <class S>
  static ReadResult<api::Heartbeat> read(S& src);
  template <class K>
  static void write(K&, const api::Heartbeat&) {}
};

// Written by hand because a variant has no field traits. events.cpp defines both members and
// instantiates them only for the text and tree sources and the text and value sinks.
template <>
struct Codec<api::CoreEvent> {
  template <class S>
  static ReadResult<api::CoreEvent> read(S& src);
  template <class K>
  static void write(K& sink, const api::CoreEvent& event);
};

template <>
struct RecordTraits<api::SequencedEvent> {
  using R = api::SequencedEvent;
  static constexpr std::string_view name = "SequencedEvent";
  // The tagged event object is nested under the "event" key, beside epoch and sequence.
  static constexpr auto fields = std::tuple{
      field("epoch", &R::epoch),
      field("sequence", &R::sequence),
      field("event", &R::event),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::SequencedEvent);

}  // namespace launcher::codec

namespace launcher::api {

// One event line (without its line feed): the event or the reading failure.
inline codec::ReadResult<SequencedEvent> read_sequenced_event(std::string_view line) {
  // Parses the whole line as one SequencedEvent. Any failure, whether in the outer frame or in the
  // nested event, comes back as the error.
  return codec::from_text<SequencedEvent>(line);
}

// Appends the event's compact text, as the owner writes each frame.
inline void append_sequenced_event(std::string& out, const SequencedEvent& event) {
  codec::append_text(out, event);
}

}  // namespace launcher::api
