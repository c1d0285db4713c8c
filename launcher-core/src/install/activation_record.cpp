/*
 * Encodes and parses the activation record and its journal through the shared codec. It also
 * builds a journal from the record about to be replaced, checks a journal against its stored hash,
 * and takes a generation out of good standing.
 */
#include "install/activation_record.hpp"

#include "crypto/sha256.hpp"
#include "install/records_codec.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::install::GenerationRef);
LAUNCHER_CODEC_INSTANTIATE(launcher::install::CrashStamp);
LAUNCHER_CODEC_INSTANTIATE(launcher::install::DigestCrashes);
LAUNCHER_CODEC_INSTANTIATE(launcher::install::PendingAttempt);
LAUNCHER_CODEC_INSTANTIATE(launcher::install::ActivationRecord);
LAUNCHER_CODEC_INSTANTIATE(launcher::install::ActivationJournal);

namespace launcher::install {

std::string encode_activation_record(const ActivationRecord& record) {
  return codec::to_text(record);
}

std::string encode_activation_journal(const ActivationJournal& journal) {
  return codec::to_text(journal);
}

std::expected<ActivationRecord, std::string> parse_activation_record(std::string_view bytes) {
  auto read = codec::from_text<ActivationRecord>(bytes);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::expected<ActivationJournal, std::string> parse_activation_journal(std::string_view bytes) {
  auto read = codec::from_text<ActivationJournal>(bytes);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

ActivationJournal make_activation_journal(std::string operation_id, const ActivationRecord& old,
                                          const ActivationRecord& next) {
  ActivationJournal journal;
  journal.operation_id = std::move(operation_id);
  journal.old_record = old;
  // The hash covers this writer's own encoding, which journal_valid computes again; because
  // encoding is deterministic, an unchanged old record matches.
  journal.old_record_sha256 = crypto::sha256_hex(encode_activation_record(old));
  journal.next_active = next.active;
  journal.next_generation = next.generation;
  return journal;
}

bool journal_valid(const ActivationJournal& journal) {
  return journal.schema == activation_journal_schema &&
         crypto::sha256_hex(encode_activation_record(journal.old_record)) ==
             journal.old_record_sha256;
}

bool disqualify_generation(ActivationRecord& record, const GenerationRef& ref) {
  bool changed = false;
  if (record.known_good == ref) {
    // Example: with known_good A and previous_good B, disqualifying A moves known_good to B and
    // leaves previous_good at B. With both set to A, known_good is reset first, and the next check
    // then clears previous_good as well.
    if (record.previous_good && *record.previous_good != ref) {
      record.known_good = record.previous_good;
    } else {
      record.known_good.reset();
    }
    changed = true;
  }
  if (record.previous_good == ref) {
    record.previous_good.reset();
    changed = true;
  }
  return changed;
}

}  // namespace launcher::install
