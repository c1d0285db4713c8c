/*
 * Tests the text forms of the activation record, its recovery journal and the completion record,
 * and the rules of disqualify_generation. Encoding is checked byte for byte against compact JSON.
 * Parsing must accept the encoder's output, whitespace, unknown keys, explicit nulls and
 * positional arrays, and must refuse duplicate fields, missing fields, wrong shapes and trailing
 * text with a recognisable message. A journal counts as valid only with schema 1 and an
 * old_record_sha256 equal to the SHA-256 of the old record as this code re-encodes it, so the hash
 * depends on the parsed record and not on the bytes the journal holds.
 */
#include "install/activation_record.hpp"

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "install/completion_record.hpp"

namespace launcher::install {
namespace {

// Two distinct digests of the right length; the tests use them only as different opaque values.
const std::string digest_a(64, 'a');
const std::string digest_b(64, 'b');

TEST(ActivationRecordFormTest, WritesTheExactCompactForms) {
  // Absent optional refs are left out entirely rather than written as null, while quarantine and
  // generation are always written, even when empty or zero.
  EXPECT_EQ(encode_activation_record({}), R"({"quarantine":{},"generation":0})");

  ActivationRecord active_only;
  active_only.active = GenerationRef{digest_a, 1};
  active_only.generation = 1;
  EXPECT_EQ(encode_activation_record(active_only), R"({"active":{"digest":")" + digest_a +
                                                       R"(","generation":1},"quarantine":{},)"
                                                       R"("generation":1})");

  // Sets every field, so the expected text fixes the key order active, previous_good,
  // pending_attempts, known_good, quarantine, generation.
  ActivationRecord full;
  full.active = GenerationRef{digest_a, 3};
  full.previous_good = GenerationRef{digest_b, 1};
  full.pending_attempts = {{digest_a, 3, "n1", 7, ""}};
  full.known_good = GenerationRef{digest_b, 2};
  full.quarantine[digest_b] = DigestCrashes{{{2, 100}}, 400};
  full.quarantine[digest_a] = DigestCrashes{{}, std::nullopt};
  full.generation = 3;
  const std::string ref_a3 = R"({"digest":")" + digest_a + R"(","generation":3})";
  // The quarantine is filled with b before a yet written with a first, so map keys come out in
  // sorted order; an entry with no quarantined_until leaves out that key.
  EXPECT_EQ(encode_activation_record(full),
            R"({"active":)" + ref_a3 + R"(,"previous_good":{"digest":")" + digest_b +
                R"(","generation":1},"pending_attempts":[{"digest":")" + digest_a +
                R"(","generation":3,"nonce":"n1","data_generation":7,"instance_id":""}],)"
                R"("known_good":{"digest":")" +
                digest_b + R"(","generation":2},"quarantine":{")" + digest_a +
                R"(":{"crashes":[]},")" + digest_b +
                R"(":{"crashes":[{"generation":2,"at":100}],"quarantined_until":400}},)"
                R"("generation":3})");
  // Parsing the encoder's output gives back an equal record, so encode and parse agree on every
  // field, the nested ones included.
  EXPECT_EQ(parse_activation_record(encode_activation_record(full)), full);
}

TEST(ActivationRecordFormTest, TheJournalHashesTheOldRecordAndWritesNullForNoNextActive) {
  ActivationRecord old;
  old.active = GenerationRef{digest_a, 1};
  old.generation = 1;
  // Unlike the record encoder, the journal writes a missing next active as an explicit null.
  const ActivationRecord next;  // clears `active`
  const auto journal = make_activation_journal("op-2", old, next);
  const std::string old_text = encode_activation_record(old);
  EXPECT_EQ(encode_activation_journal(journal),
            R"({"schema":1,"operation_id":"op-2","old_record":)" + old_text +
                R"(,"old_record_sha256":")" + crypto::sha256_hex(old_text) +
                R"(","next_active":null,"next_generation":0})");
  EXPECT_TRUE(journal_valid(journal));
  EXPECT_EQ(parse_activation_journal(encode_activation_journal(journal)), journal);
}

TEST(ActivationRecordFormTest, ReadsEveryAcceptedFormAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string ref = R"({"digest":")" + digest_a + R"(","generation":2})";
  // The accepted forms include padding and a trailing newline, an unknown key with nested values,
  // null refs, a whole record as a one-element array holding its active ref, and a GenerationRef
  // as a digest and generation pair; each refused form is matched by one phrase of its error.
  const std::vector<Case> cases = {
      {"{}", ""},
      {" {\"generation\":4,\"unknown\":[1,{}]} \n", ""},
      {R"({"active":null,"known_good":null,"previous_good":null})", ""},
      {"[" + ref + "]", ""},
      {R"({"active":[")" + digest_a + R"(",2]})", ""},
      {R"({"generation":1,"generation":2})", "duplicate field `generation`"},
      {R"({"active":{"digest":"x"}})", "missing field `generation`"},
      {R"({"active":"x"})", "struct GenerationRef"},
      {R"({"pending_attempts":[{"digest":"d","generation":1,"nonce":"n"}]})",
       "missing field `data_generation`"},
      {R"({"pending_attempts":[7]})", "struct PendingAttempt"},
      {R"({"quarantine":{"d":{"crashes":[{"generation":1}]}}})", "missing field `at`"},
      {R"({"quarantine":{"d":5}})", "struct DigestCrashes"},
      {R"({"quarantine":{"d":{"crashes":[5]}}})", "struct CrashStamp"},
      {"7", "struct ActivationRecord"},
      {"{} {}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    const auto read = parse_activation_record(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      ASSERT_FALSE(read) << c.text;
      // Only a substring is required, so the message may carry position or context around the
      // quoted phrase.
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << ": " << read.error();
    }
  }
  const auto positional = parse_activation_record("[" + ref + "]");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->active, (GenerationRef{digest_a, 2}));
  // data_generation is required, as the refused case above shows, but a missing instance_id reads
  // as an empty string.
  const auto absent = parse_activation_record(R"({"active":null,"pending_attempts":[{"digest":)"
                                              R"("d","generation":1,"nonce":"n",)"
                                              R"("data_generation":2}]})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->active);
  EXPECT_EQ(absent->pending_attempts.at(0).instance_id, "");
  // Repeated keys inside the quarantine map are not refused as repeated struct fields are: the
  // later entry wins, so "d" ends with quarantined_until 2.
  const auto later = parse_activation_record(
      R"({"quarantine":{"d":{"quarantined_until":1},"d":{"quarantined_until":2}}})");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->quarantine.at("d").quarantined_until, 2u);
  // A journal that has its schema but lacks its other fields does not parse.
  EXPECT_FALSE(parse_activation_journal(R"({"schema":1})"));
  const auto journal = parse_activation_journal("7");
  ASSERT_FALSE(journal);
  EXPECT_NE(journal.error().find("struct ActivationJournal"), std::string::npos);
}

TEST(ActivationRecordFormTest, AJournalIsValidOnlyWithSchemaOneAndTheHashOfItsOwnEncoding) {
  ActivationRecord old;
  old.active = GenerationRef{digest_a, 1};
  const auto good = make_activation_journal("op", old, {});
  EXPECT_TRUE(journal_valid(good));

  auto schema_two = good;
  schema_two.schema = 2;
  EXPECT_FALSE(journal_valid(schema_two));

  auto one_char = good;
  // Writing '1' over a '0' and '0' over anything else makes sure the stored hash always differs in
  // exactly one character.
  one_char.old_record_sha256[10] = one_char.old_record_sha256[10] == '0' ? '1' : '0';
  EXPECT_FALSE(journal_valid(one_char));

  // The hash covers the record as this writer encodes it: whitespace in the journal's copy is
  // harmless, a key this reader drops breaks it even when the writer hashed the text it wrote.
  const std::string compact = encode_activation_record(old);
  const std::string spaced = R"({ "active" : {"digest":")" + digest_a +
                             R"(", "generation": 1}, "quarantine": {}, "generation": 0 })";
  const std::string extra = R"({"active":{"digest":")" + digest_a +
                            R"(","generation":1},"quarantine":{},"generation":0,"x":1})";
  // Builds journal text around one record text together with the hash of another, so the embedded
  // record and the hashed text can differ.
  const auto journal_of = [](const std::string& record_text, const std::string& hashed) {
    auto journal = parse_activation_journal(
        R"({"schema":1,"operation_id":"op","old_record":)" + record_text +
        R"(,"old_record_sha256":")" + crypto::sha256_hex(hashed) + R"(","next_generation":0})");
    EXPECT_TRUE(journal) << journal.error();
    return journal.value_or(ActivationJournal{});
  };
  EXPECT_TRUE(journal_valid(journal_of(spaced, compact)));
  EXPECT_FALSE(journal_valid(journal_of(extra, extra)));
}

TEST(DisqualifyGenerationTest, TouchesOnlyTheGoodStanding) {
  const GenerationRef ref{digest_a, 2};
  const GenerationRef other{digest_b, 1};
  const GenerationRef same_number_other_digest{digest_b, 2};
  struct Case {
    std::optional<GenerationRef> known_good, previous_good;
    bool changed;
    std::optional<GenerationRef> known_after, previous_after;
  };
  // Traced cases: a known_good equal to ref falls back to previous_good, which is other in the
  // second case and nothing when it is ref or absent; a previous_good equal to ref is cleared; a
  // ref that matches only in generation number, as digest_b at 2, changes nothing and returns
  // false.
  const std::vector<Case> cases = {
      {ref, ref, true, std::nullopt, std::nullopt},
      {ref, other, true, other, other},
      {ref, std::nullopt, true, std::nullopt, std::nullopt},
      {other, ref, true, other, std::nullopt},
      {other, other, false, other, other},
      {same_number_other_digest, std::nullopt, false, same_number_other_digest, std::nullopt},
  };
  for (const auto& c : cases) {
    ActivationRecord record;
    record.active = ref;
    record.pending_attempts = {{digest_a, 2, "n", 1, "i"}};
    record.quarantine[digest_a] = DigestCrashes{{{2, 5}}, 9};
    record.generation = 2;
    record.known_good = c.known_good;
    record.previous_good = c.previous_good;
    // Snapshot taken so the checks below can show that active, pending attempts, quarantine and
    // generation are never touched.
    const ActivationRecord before = record;
    EXPECT_EQ(disqualify_generation(record, ref), c.changed);
    EXPECT_EQ(record.known_good, c.known_after);
    EXPECT_EQ(record.previous_good, c.previous_after);
    EXPECT_EQ(record.active, before.active);
    EXPECT_EQ(record.pending_attempts, before.pending_attempts);
    EXPECT_EQ(record.quarantine, before.quarantine);
    EXPECT_EQ(record.generation, before.generation);
  }
}

TEST(CompletionRecordFormTest, WritesCompactAndReadsObjectOrFiveElementArray) {
  const CompletionRecord record{digest_a, 3, 2, 9, "op-1"};
  // The file name puts the digest and the generation number between a fixed prefix and the .json
  // suffix.
  EXPECT_EQ(completion_record_name(digest_a, 3), "completion-" + digest_a + "-3.json");
  const std::string text = encode_completion_record(record);
  EXPECT_EQ(text, R"({"digest":")" + digest_a +
                      R"(","generation":3,"verified_files":2,"release_sequence":9,)"
                      R"("operation_id":"op-1"})");
  EXPECT_EQ(parse_completion_record(text), record);
  // A five-element array in field order (digest, generation, verified_files, release_sequence,
  // operation_id) also reads, and trailing CR, LF, tab and space are accepted.
  EXPECT_EQ(parse_completion_record("[\"" + digest_a + "\",3,2,9,\"op-1\"]\r\n\t "), record);
  // Object keys may come in any order, and an unknown key is ignored.
  EXPECT_EQ(parse_completion_record(R"({"x":1,"operation_id":"op-1","release_sequence":9,)"
                                    R"("verified_files":2,"generation":3,"digest":")" +
                                    digest_a + "\"}"),
            record);
  struct Case {
    std::string text, error;
  };
  // An empty expected phrase accepts any message, because find of an empty string returns 0; the
  // form feed is refused as trailing text, unlike the whitespace accepted above.
  const std::vector<Case> refused = {
      {R"({"digest":"d","generation":3,"verified_files":2,"release_sequence":9})",
       "missing field `operation_id`"},
      {R"({"digest":"d","digest":"e"})", "duplicate field `digest`"},
      {"[\"d\",3,2,9]", "struct CompletionRecord with 5 elements"},
      {"[\"d\",3,2,9,\"op\",1]", ""},
      {text + "x", "trailing characters"},
      {text + "\f", ""},
  };
  for (const auto& c : refused) {
    const auto read = parse_completion_record(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace launcher::install
