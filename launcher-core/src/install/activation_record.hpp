// The activation record of a game and channel ("activation.json") and its journal
// ("activation.journal.json"): which generation launches start, the good generations to fall back
// to, launch attempts in flight, crash accounting per manifest digest and the generation counter.
//
// Plain values and pure functions; any thread. Stable: both documents outlive the process. They
// are written compact, keys in the order of the members below; readers accept keys in any order
// and the positional array form, skip keys they do not know, and refuse a repeated or missing
// required key. Reading failures carry the reader's message.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/generation_ref.hpp"

namespace launcher::install {

struct CrashStamp {
  std::uint64_t generation = 0;
  std::uint64_t at = 0;  // Unix seconds

  friend bool operator==(const CrashStamp&, const CrashStamp&) = default;
};

struct DigestCrashes {
  std::vector<CrashStamp> crashes;                 // absent reads as empty; always written
  std::optional<std::uint64_t> quarantined_until;  // Unix seconds; omitted when none

  friend bool operator==(const DigestCrashes&, const DigestCrashes&) = default;
};

struct PendingAttempt {
  std::string digest;
  std::uint64_t generation = 0;
  std::string nonce;
  std::uint64_t data_generation = 0;
  std::string instance_id;  // absent reads as empty; always written

  friend bool operator==(const PendingAttempt&, const PendingAttempt&) = default;
};

// No key is required: "{}" is the empty record. The empty record is written as
// {"quarantine":{},"generation":0}.
struct ActivationRecord {
  std::optional<GenerationRef> active;         // what launches start
  std::optional<GenerationRef> previous_good;  // `known_good` when `active` was switched in
  std::vector<PendingAttempt> pending_attempts;
  std::optional<GenerationRef> known_good;          // last confirmed by a launch
  std::map<std::string, DigestCrashes> quarantine;  // by manifest digest; a repeated key: the last
  std::uint64_t generation = 0;                     // the number of the last committed generation

  friend bool operator==(const ActivationRecord&, const ActivationRecord&) = default;
};

inline constexpr std::uint32_t activation_journal_schema = 1;

// The record as it stood before the most recent write of a target that already had one.
struct ActivationJournal {
  std::uint32_t schema = activation_journal_schema;
  std::string operation_id;  // the label of the write
  ActivationRecord old_record;
  std::string old_record_sha256;  // of `encode_activation_record(old_record)`, lower-case hex
  std::optional<GenerationRef> next_active;  // written as null when none
  std::uint64_t next_generation = 0;

  friend bool operator==(const ActivationJournal&, const ActivationJournal&) = default;
};

// The compact forms; the same record always gives the same bytes.
std::string encode_activation_record(const ActivationRecord& record);
std::string encode_activation_journal(const ActivationJournal& journal);

// One document, nothing but whitespace after it; else the reader's message.
std::expected<ActivationRecord, std::string> parse_activation_record(std::string_view bytes);
std::expected<ActivationJournal, std::string> parse_activation_journal(std::string_view bytes);

// The journal written before `next` replaces `old` under the label `operation_id`.
ActivationJournal make_activation_journal(std::string operation_id, const ActivationRecord& old,
                                          const ActivationRecord& next);

// True exactly when the schema is 1 and the SHA-256 of the old record, encoded again by this
// writer, equals `old_record_sha256`. A record with keys this reader does not know therefore fails.
bool journal_valid(const ActivationJournal& journal);

// Takes `ref` out of good standing: a `known_good` equal to it falls back to `previous_good` (or
// none when that equals it too), then a `previous_good` equal to it becomes none. Touches no other
// member. True when the record changed.
bool disqualify_generation(ActivationRecord& record, const GenerationRef& ref);

}  // namespace launcher::install
