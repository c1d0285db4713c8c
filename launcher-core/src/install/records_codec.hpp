// The field tables of the install store's documents: the activation record, its journal and the
// completion record. Included only where those documents are read or written.
#pragma once

#include "codec/codec.hpp"
#include "install/activation_record.hpp"
#include "install/completion_record.hpp"
#include "install/generation_ref.hpp"

namespace launcher::codec {

// Each specialization gives a record's name and its fields in order; the key strings are the
// stored documents' field names, so renaming one changes the stored form of every such record.
template <>
struct RecordTraits<install::GenerationRef> {
  using R = install::GenerationRef;
  static constexpr std::string_view name = "GenerationRef";
  static constexpr auto fields = std::tuple{
      field("digest", &R::digest),
      field("generation", &R::generation),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::GenerationRef);

template <>
struct RecordTraits<install::CrashStamp> {
  using R = install::CrashStamp;
  static constexpr std::string_view name = "CrashStamp";
  static constexpr auto fields = std::tuple{
      field("generation", &R::generation),
      field("at", &R::at),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::CrashStamp);

template <>
struct RecordTraits<install::DigestCrashes> {
  using R = install::DigestCrashes;
  static constexpr std::string_view name = "DigestCrashes";
  // A DigestCrashes lacking "crashes" reads as an empty list, and "quarantined_until" may be
  // missing on read and is left out on write when absent, so a digest that is not quarantined
  // stores only its crash list.
  static constexpr auto fields = std::tuple{
      field("crashes", &R::crashes).defaults([] { return std::vector<install::CrashStamp>{}; }),
      field("quarantined_until", &R::quarantined_until).default_absent().omit_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::DigestCrashes);

template <>
struct RecordTraits<install::PendingAttempt> {
  using R = install::PendingAttempt;
  static constexpr std::string_view name = "PendingAttempt";
  // Only instance_id has a fallback, the empty string, so attempts stored without it still read;
  // the other four fields have none.
  static constexpr auto fields = std::tuple{
      field("digest", &R::digest),
      field("generation", &R::generation),
      field("nonce", &R::nonce),
      field("data_generation", &R::data_generation),
      field("instance_id", &R::instance_id).defaults([] { return std::string(); }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::PendingAttempt);

template <>
struct RecordTraits<install::ActivationRecord> {
  using R = install::ActivationRecord;
  static constexpr std::string_view name = "ActivationRecord";
  // Only quarantine and generation get defaults. pending_attempts is left out when empty, and
  // active, previous_good and known_good when absent, so an empty record writes little beyond
  // quarantine and generation.
  static constexpr auto fields = std::tuple{
      field("active", &R::active).default_absent().omit_absent(),
      field("previous_good", &R::previous_good).default_absent().omit_absent(),
      field("pending_attempts", &R::pending_attempts)
          .defaults([] { return std::vector<install::PendingAttempt>{}; })
          .omit_empty(),
      field("known_good", &R::known_good).default_absent().omit_absent(),
      field("quarantine", &R::quarantine).defaults([] {
        return std::map<std::string, install::DigestCrashes>{};
      }),
      field("generation", &R::generation).defaults([] { return std::uint64_t{0}; }),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::ActivationRecord);

template <>
struct RecordTraits<install::ActivationJournal> {
  using R = install::ActivationJournal;
  static constexpr std::string_view name = "ActivationJournal";
  // next_active uses null_absent where the activation record's optional fields use omit_absent, so
  // the journal handles an absent value differently. The old record is kept whole beside its
  // SHA-256.
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("operation_id", &R::operation_id),
      field("old_record", &R::old_record),
      field("old_record_sha256", &R::old_record_sha256),
      field("next_active", &R::next_active).default_absent().null_absent(),
      field("next_generation", &R::next_generation),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::ActivationJournal);

template <>
struct RecordTraits<install::CompletionRecord> {
  using R = install::CompletionRecord;
  static constexpr std::string_view name = "CompletionRecord";
  // verified_files goes through SizeCodec instead of the default codec for its type; no field here
  // has a default.
  static constexpr auto fields = std::tuple{
      field("digest", &R::digest),
      field("generation", &R::generation),
      field<SizeCodec>("verified_files", &R::verified_files),
      field("release_sequence", &R::release_sequence),
      field("operation_id", &R::operation_id),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::install::CompletionRecord);

}  // namespace launcher::codec
