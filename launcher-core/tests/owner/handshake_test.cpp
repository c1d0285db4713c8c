/*
 * Tests the handshake helpers: an HMAC-SHA256 primitive, the byte layout that a proof signs, hex
 * proofs made and checked from a token, nonce, epoch, a text field and a counter, random nonces,
 * and the hello and proof records as the codec reads and writes them. prove and verify both build
 * on proof_message and hmac_sha256, so changing any single input changes the proof.
 */
#include "owner/handshake.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "crypto/uuid.hpp"

namespace launcher::owner {
namespace {

const std::string token(64, 'a');

TEST(HandshakeTest, HmacMatchesTheRfc4231Vectors) {
  // Renders the 32-byte MAC as lowercase two-digit hex, the same form the expected digests use.
  const auto hex = [](const Hmac& mac) {
    std::string out;
    for (auto b : mac) out += fmt::format("{:02x}", b);
    return out;
  };
  EXPECT_EQ(hex(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the 64-byte block is hashed first.
  EXPECT_EQ(hex(hmac_sha256(std::string(131, '\xaa'),
                            "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(HandshakeTest, ProofMessageLayout) {
  const auto m = proof_message("n1", "ep", "public", 0x01020304);
  EXPECT_EQ(m.size(), 22u + 2 + 2 + 6);
  // Worked layout: the 14-character prefix, the nonce, the epoch and the text field each end with
  // a NUL (15 + 3 + 3 + 7 bytes). The counter 0x01020304 follows as four little-endian bytes, 32
  // bytes in all. The explicit length keeps the embedded NULs in the std::string.
  EXPECT_EQ(m, std::string("ostrel-ipc-hs1\0n1\0ep\0public\0\x04\x03\x02\x01", 32));
}

TEST(HandshakeTest, ProofVerifiesOnlyForTheSameInputsAndExactText) {
  const auto nonce = *fresh_nonce();
  const auto proof = prove(token, nonce, "epoch-1", "public", 1);
  // 64 characters is the hex of a 32-byte MAC, and the same inputs always give the same text.
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(proof, prove(token, nonce, "epoch-1", "public", 1));
  EXPECT_TRUE(verify(token, nonce, "epoch-1", "public", 1, proof));

  // The same digits in upper case, or a proof one character short, are refused; each later line
  // changes just one input at a time.
  std::string upper = proof;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_FALSE(verify(token, nonce, "epoch-1", "public", 1, upper));
  EXPECT_FALSE(verify(token, nonce, "epoch-1", "public", 1, proof.substr(1)));
  EXPECT_FALSE(verify(std::string(64, 'b'), nonce, "epoch-1", "public", 1, proof));
  EXPECT_FALSE(verify(token, *fresh_nonce(), "epoch-1", "public", 1, proof));
  EXPECT_FALSE(verify(token, nonce, "epoch-2", "public", 1, proof));
  EXPECT_FALSE(verify(token, nonce, "epoch-1", "staff", 1, proof));
  EXPECT_FALSE(verify(token, nonce, "epoch-1", "public", 2, proof));
}

TEST(HandshakeTest, NoncesAreFreshVersionFourUuids) {
  const auto a = *fresh_nonce();
  const auto b = *fresh_nonce();
  EXPECT_NE(a, b);
  // 32 hex digits is a UUID without hyphens; index 12 holds the version digit and index 16 the
  // variant digit, which must be 8, 9, a or b.
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
}

TEST(HandshakeTest, RecordsReadEitherFormAndRefuseRepeats) {
  // In the object form, keys may come in any order and an unknown key is skipped.
  auto hello = codec::from_text<HandshakeHello>(R"({"nonce":"n","x":1,"handshake":"hs1"})");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, (HandshakeHello{"hs1", "n"}));
  // In the positional form, an array gives the fields in declaration order.
  auto positional = codec::from_text<HandshakeProof>(R"(["hs1","ab"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->proof, "ab");
  auto missing = codec::from_text<HandshakeHello>(R"({"handshake":"hs1"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `nonce`");
  // A repeated key is an error rather than last-one-wins.
  EXPECT_FALSE(codec::from_text<HandshakeHello>(R"({"handshake":"hs1","nonce":"a","nonce":"b"})"));
  // Writing uses the object form, with the fields in declaration order.
  EXPECT_EQ(codec::to_text(HandshakeProof{"hs1", "ff"}), R"({"handshake":"hs1","proof":"ff"})");
}

}  // namespace
}  // namespace launcher::owner
