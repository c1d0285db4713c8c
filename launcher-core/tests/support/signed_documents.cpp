/*
 * Builds signed test documents. TestKey makes a fresh ed25519 key pair and turns a role and
 * payload into a signed sidecar record. Each *_value function returns a valid document of one kind
 * as an insertion-ordered JSON value, which a test can edit, dump to bytes and sign with a key's
 * sidecar. manifest_value and launcher_release_value take the key id to write into the document.
 */
#include "support/signed_documents.hpp"

#include "catalog/pipeline.hpp"
#include "catalog/syntax.hpp"
#include "catalog/url_policy.hpp"

namespace launcher::testing {
namespace {

// Views any byte container as chars so to_lower_hex can render it; used for both the public key
// and the signature.
std::string hex(const auto& bytes) {
  return catalog::to_lower_hex(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string url(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

}  // namespace

// Sixty-four characters is the hex length of a SHA-256 digest, so digest_of('a') gives a
// well-formed digest string. It differs per character but is not computed from any body.
std::string digest_of(char c) {
  return std::string(64, c);
}

TestKey TestKey::make(std::string key_id) {
  TestKey key;
  // Each call draws a new random seed, so two keys made with the same key_id still differ;
  // public_hex is derived from that seed.
  key.seed = crypto::ed25519_random_seed();
  key.key_id = std::move(key_id);
  key.public_hex = hex(crypto::ed25519_public_from_seed(key.seed));
  return key;
}

nlohmann::ordered_json TestKey::sidecar_value(std::string_view role,
                                              std::string_view payload) const {
  // The signature covers detached_signing_message(role, payload), not the payload alone, so the
  // role is bound into what is signed; the context member repeats it in the record.
  const auto signature =
      crypto::ed25519_sign(seed, catalog::detached_signing_message(role, payload));
  return {{"algorithm", "ed25519-sha256"},
          {"key_id", key_id},
          {"context", std::string(role)},
          {"signature", hex(signature)}};
}

std::string TestKey::sidecar(std::string_view role, std::string_view payload) const {
  // Compact text of the same record sidecar_value builds.
  return sidecar_value(role, payload).dump();
}

nlohmann::ordered_json manifest_value(std::string_view key_id, std::string_view flavor,
                                      std::uint64_t release_sequence) {
  using nlohmann::ordered_json;
  // The runtime and the artifact carry digest_of placeholders and fixed sizes. ReleaseFixture
  // replaces the artifacts with real ones; the runtime stays as written here.
  const ordered_json runtime = {
      {"version", "17.0.12+7"},
      {"url", url(catalog::object_storage_host, "/client.bava.example/runtimes/jre.tar.gz")},
      {"sha256", digest_of('b')},
      {"size", 1000},
      {"files",
       ordered_json::array({{{"name", "bin/java"}, {"sha256", digest_of('c')}, {"size", 10}},
                            {{"name", "release"}, {"sha256", digest_of('d')}, {"size", 5}}})},
  };
  const ordered_json artifact = {
      {"name", "client.jar"},
      {"url", url(catalog::client_download_host, "/live/client.jar")},
      {"sha256", digest_of('a')},
      {"size", 42},
  };
  // Only flavor, release_sequence and key_id come from the caller. not_after is test_not_after,
  // far later than test_now.
  return {
      {"schema", 1},
      {"purpose", "game-manifest"},
      {"game", "ostrel"},
      {"channel", "live"},
      {"flavor", std::string(flavor)},
      {"release_sequence", release_sequence},
      {"not_after", test_not_after},
      {"key_id", std::string(key_id)},
      {"news", {{"feed_url", url(catalog::client_download_host, "/news/feed.json")}}},
      {"platforms", ordered_json::array({{{"os", "linux"},
                                          {"arch", "x86_64"},
                                          {"main_class", "net.ostrel.Main"},
                                          {"artifacts", ordered_json::array({artifact})},
                                          {"runtime", runtime}}})},
  };
}

// Sequence 3, version 1.2.3 and a rollout fraction of 1 are fixed; a test needing other values
// edits the returned document.
nlohmann::ordered_json launcher_release_value(std::string_view key_id) {
  return {
      {"schema", 2},
      {"purpose", "launcher-release"},
      {"channel", "live"},
      {"flavor", "public"},
      {"release_sequence", 3},
      {"not_after", test_not_after},
      {"key_id", std::string(key_id)},
      {"version", "1.2.3"},
      {"rollout_fraction", 1},
      {"minimum_version", "1.0.0"},
      {"platforms", nlohmann::ordered_json::array(
                        {{{"os", "linux"},
                          {"arch", "x86_64"},
                          {"url", url(catalog::client_download_host, "/live/launcher.tar.gz")},
                          {"sha256", digest_of('e')},
                          {"size", 100}}})},
  };
}

// Unlike the other documents this one has no key_id or not_after; its issued_at equals test_now.
nlohmann::ordered_json news_feed_value() {
  return {
      {"schema", 2},
      {"purpose", "news-feed"},
      {"game", "ostrel"},
      {"sequence", 7},
      {"issued_at", 1'700'000'000},
      {"items", nlohmann::ordered_json::array({{{"id", "n1"},
                                                {"game", "ostrel"},
                                                {"kind", "update"},
                                                {"title", "T"},
                                                {"summary", "S"},
                                                {"published_at", 1}}})},
  };
}

// The key id is always test-root-01, the default TestKey id. Its one entry names game ostrel on
// channel live, with a placeholder manifest_digest and manifest_revision 5.
nlohmann::ordered_json catalog_value() {
  return {
      {"schema", 1},
      {"purpose", "catalog"},
      {"catalog_sequence", 4},
      {"not_after", test_not_after},
      {"key_id", "test-root-01"},
      {"games", nlohmann::ordered_json::array({{{"game", "ostrel"},
                                                {"channel", "live"},
                                                {"manifest_digest", digest_of('f')},
                                                {"manifest_revision", 5}}})},
  };
}

}  // namespace launcher::testing
