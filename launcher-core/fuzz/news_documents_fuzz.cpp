// Feeds arbitrary bytes to the news cache's three document readers on real files and to the feed
// item checks. No crash; what loads holds to the documents' rules, and neither the item checks
// nor the cache ever keep an item of another game or two items of one id.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include "catalog/news_feed.hpp"
#include "catalog/syntax.hpp"
#include "codec/codec.hpp"
#include "news/items.hpp"
#include "news/store.hpp"

namespace {

namespace news = launcher::news;

// Aborting makes libFuzzer record the current input as a failing case.
void check(bool condition) {
  if (!condition) std::abort();
}

// The scratch directory is named by process id and emptied on construction, so files left by an
// earlier process with the same id never reach the readers.
class NewsScratch {
 public:
  NewsScratch()
      : path_(std::filesystem::temp_directory_path() /
              ("news-documents-fuzz-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "ostrel");
  }
  ~NewsScratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  void plant(std::string_view name, std::string_view bytes) const {
    std::ofstream out(path_ / "ostrel" / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

// An array's elements become separate feed items and any other JSON value becomes a single item,
// all offered as the feed of "ostrel" at a fixed time.
void check_items(std::string_view text) {
  auto value = launcher::codec::from_text<nlohmann::ordered_json>(text);
  if (!value) return;
  launcher::catalog::AuthenticatedNews feed;
  feed.game = "ostrel";
  if (value->is_array()) {
    for (const auto& item : *value) feed.items.push_back(item);
  } else {
    feed.items.push_back(*value);
  }
  const auto merged = news::merge_authenticated(feed, 1'700'000'000);
  // Skipped items come from those offered, so their count can never exceed the offered count.
  check(merged.skipped <= feed.items.size());
  std::set<std::string> ids;
  for (const auto& item : merged.items) {
    check(item.game == "ostrel" && !item.retracted);
    // insert's second member is false for an id already seen, which catches a duplicate id.
    check(ids.insert(item.id).second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_items(bytes);

  // Static, so the directory is made once per process and each input overwrites the planted files
  // instead of recreating the tree.
  static const NewsScratch scratch;
  const news::NewsStore store(scratch.path());

  // Each document is planted just before its own load, so all three readers see the same input
  // bytes.
  scratch.plant("feed.json", bytes);
  if (auto feed = store.load_cache("ostrel"); feed && *feed) {
    check((*feed)->game == "ostrel" && (*feed)->last_updated >= 0);
    std::set<std::string> ids;
    for (const auto& item : (*feed)->items) {
      check(item.game == "ostrel" && ids.insert(item.id).second);
    }
  }
  scratch.plant("sequence_public.json", bytes);
  if (auto mark = store.load_sequence_mark("ostrel", "public"); mark && *mark) {
    check(launcher::catalog::is_digest_syntax((*mark)->feed_digest));
  }
  scratch.plant("image_refs.json", bytes);
  // load_refs gives a value rather than a result, so the digest keys of both maps are checked on
  // every input.
  const auto refs = store.load_refs("ostrel");
  for (const auto* map : {&refs.refs, &refs.downloaded}) {
    for (const auto& [digest, seconds] : *map) check(launcher::catalog::is_digest_syntax(digest));
  }
  return 0;
}
