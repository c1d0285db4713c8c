/*
 * Checks the page's asset table against the site directory it is built from. Every entry must
 * decode byte for byte to the file its key names there, and the table must hold exactly the
 * expected set of keys. Request paths must resolve to an entry, with unknown or miscased paths
 * served the page itself. The policy written into index.html must match the served one without its
 * frame-ancestors part.
 */
#include "shell/page_assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "shell/page_policy.hpp"
#include "support/build_paths.hpp"

namespace launcher::app::shell {
namespace {

// The key is appended to page_site_dir as it stands. A file that can't be opened yields an empty
// string, because the stream iterators then read nothing.
std::string source_file(std::string_view key) {
  std::ifstream in(std::string(::launcher::testing::build_paths::page_site_dir) + std::string(key),
                   std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PageAssets, EveryEntryDecodesToItsSourceFile) {
  std::set<std::string_view> keys;
  for (const auto& asset : page_assets()) {
    // A key already present makes insert report false, so a duplicated entry fails here.
    EXPECT_TRUE(keys.insert(asset.key).second) << asset.key;
    const auto decoded = decode_asset(asset.key);
    ASSERT_TRUE(decoded) << asset.key;
    const auto source = source_file(asset.key);
    // Without this check, a missing source file and an empty decode would still compare equal
    // below.
    EXPECT_FALSE(source.empty()) << asset.key;
    EXPECT_EQ(*decoded, source) << asset.key;
  }
}

TEST(PageAssets, TheTableHoldsExactlyThePagesNineteenFiles) {
  std::set<std::string_view> keys;
  for (const auto& asset : page_assets()) keys.insert(asset.key);
  const std::set<std::string_view> expected = {
      "/index.html",
      "/main.js",
      "/app.js",
      "/ui.js",
      "/news-card.js",
      "/styles.css",
      "/news-card.css",
      "/vendor/shell-api/core.js",
      "/vendor/shell-api/event.js",
      "/vendor/shell-api/external/channel.js",
      "/fonts/outfit-latin.woff2",
      "/fonts/OFL-Outfit.txt",
      "/fonts/inter-latin.woff2",
      "/fonts/OFL-Inter.txt",
      "/img/ostrel-games-mark.png",
      "/img/icon-ostrel.png",
      "/img/logo-ostrel.png",
      "/img/icon-bava.png",
      "/img/bava-watch.png",
  };
  EXPECT_EQ(keys, expected);
  // Comparing sizes catches a duplicated key that the set comparison above would fold away.
  EXPECT_EQ(page_assets().size(), expected.size());
  // The locked font packages' files, byte for byte the size they are published at.
  EXPECT_EQ(decode_asset("/fonts/outfit-latin.woff2").value_or("").size(), 32'292u);
  EXPECT_EQ(decode_asset("/fonts/inter-latin.woff2").value_or("").size(), 48'256u);
  EXPECT_NE(decode_asset("/fonts/OFL-Outfit.txt").value_or("").find("SIL OPEN FONT LICENSE"),
            std::string::npos);
}

TEST(PageAssets, RequestsFindTheirFileOrThePage) {
  struct Case {
    const char* path;
    const char* key;
  };
  // A trailing slash is dropped and percent-encoded slashes are decoded. Any path with no file of
  // its own, including one differing only in letter case, resolves to /index.html.
  for (const Case& c : std::initializer_list<Case>{
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/index", "/index.html"},
           {"/styles.css/", "/styles.css"},
           {"/vendor/shell-api/core.js", "/vendor/shell-api/core.js"},
           {"/vendor%2Fshell-api%2Fevent.js", "/vendor/shell-api/event.js"},
           {"/Styles.css", "/index.html"},  // letter case counts
           {"/no-such-file.js", "/index.html"},
       }) {
    const auto served = resolve_asset(c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
  }
  EXPECT_EQ(content_type("/index.html"), "text/html");
  EXPECT_EQ(content_type("/main.js"), "text/javascript");
  EXPECT_EQ(content_type("/styles.css"), "text/css");
  EXPECT_EQ(content_type("/fonts/inter-latin.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/img/icon-bava.png"), "image/png");
}

TEST(PageAssets, ThePagesOwnPolicyIsTheServedOneWithoutFrameAncestors) {
  const auto page = decode_asset("/index.html").value();
  const std::string served(content_security_policy);
  const std::string suffix = "; frame-ancestors 'none'";
  // The served policy must end with the frame-ancestors directive, which the CSP standard ignores
  // in a meta element. The page's copy must be the served text with that suffix cut off, found as
  // a content attribute's exact value.
  ASSERT_TRUE(served.ends_with(suffix));
  const std::string meta = served.substr(0, served.size() - suffix.size());
  EXPECT_NE(page.find("content=\"" + meta + "\""), std::string::npos);
}

}  // namespace
}  // namespace launcher::app::shell
