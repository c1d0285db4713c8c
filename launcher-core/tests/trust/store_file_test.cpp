// "trust-store.json" on real files: reading within its bounds, saving step by step,
// provisioning against links, directories, corrupt files and a second process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_tree.hpp"
#include "trust/store.hpp"

namespace launcher::trust {
namespace {

using launcher::testing::TempTree;

// Flattens a load into "ok" or "reason: message" so that each case compares as a single string.
std::string load_outcome(const std::filesystem::path& path) {
  auto r = TrustStoreCore::load_document(path);
  return r ? std::string("ok") : std::string(r.error().reason()) + ": " + r.error().message();
}

std::string anchor_json(const TrustAnchor& a) {
  return codec::to_text(a);
}

TEST(TrustStoreFileTest, LoadingBoundsSchemaAndAnchor) {
  TempTree tree;
  const auto path = tree / "trust-store.json";
  // With no file at all, loading reports a missing anchor rather than an unreadable store.
  EXPECT_EQ(load_outcome(path),
            "no-trust-anchor: no trust anchor is provisioned; refusing to verify");

  // A document holding only the schema and the anchor is enough; the fields it leaves out load as
  // empty floors and a zero catalog sequence floor.
  const std::string minimal = R"({"schema":1,"anchor":)" + anchor_json(production_anchor()) + "}";
  tree.file("trust-store.json", minimal);
  auto store = TrustStoreCore::load_document(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->anchor, production_anchor());
  EXPECT_TRUE(store->manifest_floors.empty());
  EXPECT_EQ(store->catalog_sequence_floor, 0u);

  // Whitespace pads the document to exactly the limit, then one byte over.
  const std::string at_limit = minimal + std::string(store_size_limit - minimal.size(), ' ');
  std::filesystem::remove(path);
  tree.file("trust-store.json", at_limit);
  EXPECT_EQ(load_outcome(path), "ok");
  std::filesystem::remove(path);
  // One byte past the limit is refused by size, and the message shows that the limit is 65536
  // bytes.
  tree.file("trust-store.json", at_limit + " ");
  EXPECT_EQ(load_outcome(path),
            "trust-store-unavailable: trust store unavailable: trust store of 65537 bytes exceeds "
            "the 65536 byte limit");

  // Replaces the store file with the given text and returns the load outcome.
  const auto with = [&](const std::string& text) {
    std::filesystem::remove(path);
    tree.file("trust-store.json", text);
    return load_outcome(path);
  };
  const std::string anchor = anchor_json(production_anchor());
  // A well-formed document with schema 2 is reported as an unknown version, which sets it apart
  // from a corrupt document.
  EXPECT_EQ(with(R"({"schema":2,"anchor":)" + anchor + "}"),
            "trust-store-unavailable: trust store unavailable: trust store has an unknown schema "
            "version");
  // An unknown top-level field is refused as corrupt, the same way as a truncated document.
  EXPECT_EQ(with(R"({"schema":1,"anchor":)" + anchor + R"(,"comment":1})"),
            "trust-store-unavailable: trust store unavailable: trust store is corrupt or has an "
            "unknown schema");
  EXPECT_EQ(with("{"),
            "trust-store-unavailable: trust store unavailable: trust store is corrupt "
            "or has an unknown schema");
  auto upper = production_anchor();
  upper.public_key_hex[0] = 'A';
  auto short_key = production_anchor();
  short_key.public_key_hex.pop_back();
  auto off_curve = production_anchor();
  off_curve.public_key_hex = "02" + std::string(62, '0');
  // Each altered anchor (an upper-case hex digit, a key one digit short, a key of 02 followed by
  // zeros) is refused as invalid.
  for (const auto& bad : {upper, short_key, off_curve}) {
    EXPECT_EQ(with(R"({"schema":1,"anchor":)" + anchor_json(bad) + "}"),
              "trust-store-unavailable: trust store unavailable: trust store anchor is invalid");
  }

  // Neither a FIFO nor a link is read; a FIFO never blocks the reader.
  std::filesystem::remove(path);
  tree.fifo("trust-store.json");
  EXPECT_EQ(load_outcome(path),
            "trust-store-unavailable: trust store unavailable: trust store read failed: not a "
            "regular file");
  std::filesystem::remove(path);
  tree.file("real.json", minimal);
  tree.link("trust-store.json", "real.json");
  // Only the prefix is checked, because the test does not pin down the reason given for refusing
  // the link.
  EXPECT_TRUE(load_outcome(path).starts_with(
      "trust-store-unavailable: trust store unavailable: trust store read failed: "));
}

// Fails the save at one chosen step with the text "boom" (0 stage, 1 file sync, 2 commit, 3
// directory sync) and passes every other call through to the real file system.
class FailingFs : public RealStoreFs {
 public:
  explicit FailingFs(int failing) : failing_(failing) {}
  std::expected<void, std::string> write_tmp(const std::filesystem::path& p,
                                             std::string_view b) override {
    // Recorded before any failure, so a test can check that even a failed stage leaves no staging
    // file behind.
    staged = p;
    if (failing_ == 0) return std::unexpected("boom");
    return RealStoreFs::write_tmp(p, b);
  }
  std::expected<void, std::string> sync_tmp(const std::filesystem::path& p) override {
    if (failing_ == 1) return std::unexpected("boom");
    return RealStoreFs::sync_tmp(p);
  }
  std::expected<void, std::string> commit_tmp(const std::filesystem::path& f,
                                              const std::filesystem::path& t) override {
    if (failing_ == 2) return std::unexpected("boom");
    return RealStoreFs::commit_tmp(f, t);
  }
  std::expected<void, std::string> sync_parent(const std::filesystem::path& p) override {
    if (failing_ == 3) return std::unexpected("boom");
    return RealStoreFs::sync_parent(p);
  }
  std::filesystem::path staged;

 private:
  int failing_;
};

TEST(TrustStoreFileTest, SavingStepByStep) {
  TempTree tree;
  const auto path = tree / "trust-store.json";
  auto store = TrustStoreCore::genesis(production_anchor());
  store.manifest_floors["ostrel/live"] = 9;
  ASSERT_TRUE(store.save_to(path));
  const std::string first = tree.read("trust-store.json");
  EXPECT_EQ(first, *store.persisted_bytes());

  // Equal bytes: nothing is written, no staging file is made.
  FailingFs idle(0);
  // The store has not changed since its save, so no step runs at all: a file system that fails at
  // staging still succeeds, and staged stays empty because write_tmp was never called.
  EXPECT_TRUE(store.save_with_fs(path, idle));
  EXPECT_TRUE(idle.staged.empty());

  store.manifest_floors["ostrel/live"] = 10;
  const char* messages[] = {"trust store stage failed: boom", "trust store file sync failed: boom",
                            "trust store commit failed: boom",
                            "trust store directory sync failed: boom"};
  // Each pass fails a different step, and whatever the step, the staging file must be gone
  // afterwards.
  for (int step = 0; step < 4; ++step) {
    FailingFs fs(step);
    auto r = store.save_with_fs(path, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), messages[step]);
    EXPECT_FALSE(std::filesystem::exists(fs.staged)) << step;
    // Only the last step fails after the new file is in place.
    EXPECT_EQ(tree.read("trust-store.json") == first, step < 3) << step;
  }

  // Floors survive a save and a reopen.
  auto reopened = TrustStoreCore::load_document(path);
  // The last failing pass (directory sync) failed after the commit, so the file already holds
  // floor 10.
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->manifest_floor("ostrel", "live"), 10u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tree.path())) ++entries;
  // Only the store file remains in the directory, so none of the failed saves left a staging file.
  EXPECT_EQ(entries, 1u);
}

TEST(TrustStoreFileTest, ProvisioningCreatesOnceAndLeavesAnythingPresentAlone) {
  TempTree tree;
  const auto root = tree / "a" / "data";
  // Both missing directories are created, and true means that a new store was written.
  auto made = ProductionTrustStore::provision_if_absent(root);
  ASSERT_TRUE(made);
  EXPECT_TRUE(*made);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string bytes = tree.read("a/data/trust-store.json");
  // The genesis document spells out every field in this order, with empty floors and lists.
  EXPECT_EQ(bytes, R"({"schema":1,"anchor":)" + codec::to_text(production_anchor()) +
                       R"(,"catalog_sequence_floor":0,"manifest_floors":{},"launcher_floors":{},)"
                       R"("transitions":[],"retired_anchors":[],"news_authorities":{}})");
  // A second call finds the store and returns false without rewriting it.
  EXPECT_EQ(*ProductionTrustStore::provision_if_absent(root), false);
  EXPECT_TRUE(ProductionTrustStore::open(root));

  // A dangling link, a directory or a corrupt file at the store's name each count as present.
  // Provisioning returns false and the directory still holds only that one entry.
  for (const char* kind : {"link", "dir", "corrupt"}) {
    TempTree other;
    if (std::string_view(kind) == "link") other.link("trust-store.json", "missing");
    if (std::string_view(kind) == "dir") other.dir("trust-store.json");
    if (std::string_view(kind) == "corrupt") other.file("trust-store.json", "{");
    EXPECT_EQ(ProductionTrustStore::provision_if_absent(other.path()), false) << kind;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other.path()), {}), 1) << kind;
  }

  // A file where the data root should be: provisioning fails and says so.
  TempTree blocked;
  blocked.file("root");
  // A regular file where the data root should be makes directory creation fail, so provisioning
  // returns an error rather than false.
  auto refused = ProductionTrustStore::provision_if_absent(blocked / "root");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("trust store provisioning: data directory: "));
}

TEST(TrustStoreFileTest, TwoProcessesProvisioningAtOnce) {
  // Five rounds, each with two forked children racing to provision the same empty root; exactly
  // one of them may create the store, and the other must find it.
  for (int round = 0; round < 5; ++round) {
    TempTree tree;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t children[2];
    for (auto& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        // The child closes its copy of the write end so that the parent's close alone releases the
        // read, which then returns at end of file.
        char c;
        ::close(go[1]);
        (void)::read(go[0], &c, 1);
        // The exit code carries the outcome: 0 for created, 1 for found and 2 for an error.
        auto r = ProductionTrustStore::provision_if_absent(tree.path());
        ::_exit(!r ? 2 : *r ? 0 : 1);
      }
    }
    ::close(go[0]);
    ::close(go[1]);  // both children start at once
    int created = 0;
    int found = 0;
    for (auto child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // An error exit (2) counts as neither outcome, so it fails both expectations below.
      created += WEXITSTATUS(status) == 0;
      found += WEXITSTATUS(status) == 1;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(found, 1);
    // Only the store file exists afterwards, so neither child left another file, such as a staging
    // file, behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree.path()), {}), 1);
    EXPECT_TRUE(ProductionTrustStore::open(tree.path()));
  }
}

}  // namespace
}  // namespace launcher::trust
