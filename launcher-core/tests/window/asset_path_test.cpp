#include "window/asset_path.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "support/temp_tree.hpp"

namespace launcher::window {
namespace {

TEST(AssetPath, CandidateKeysForARequestPath) {
  struct Case {
    const char* path;
    const char* first;
  };
  const std::vector<Case> cases = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/styles.css", "/styles.css"},
      {"/styles.css/", "/styles.css"},
      {"styles.css", "/styles.css"},
      {"//x", "//x"},  // one leading "/" only
      {"/fonts/OFL%2DInter.txt", "/fonts/OFL-Inter.txt"},
      {"/a%ffb",
       "/a\xEF\xBF\xBD"
       "b"},
      {"/%", "/%"},
      {"/%4", "/%4"},
      {"/%zz", "/%zz"},
  };
  for (const auto& c : cases) {
    const auto keys = asset_candidates(c.path);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], c.first) << c.path;
    EXPECT_EQ(keys[1], std::string(c.first) + ".html");
    EXPECT_EQ(keys[2], std::string(c.first) + "/index.html");
    EXPECT_EQ(keys[3], "/index.html");
  }
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC%C3%28"), "\xE2\x82\xAC\xEF\xBF\xBD(");
}

TEST(AssetPath, OnlyTheDefaultRootsNewsImagesAreInScope) {
  const std::filesystem::path root = "/home/p/.local/share/ostrel-games-launcher";
  const std::string base = "/%2Fhome%2Fp%2F.local%2Fshare%2Fostrel-games-launcher%2Fnews%2F";
  EXPECT_EQ(news_image_path(base + "ostrel%2Fimages%2Fab12", root),
            root / "news/ostrel/images/ab12");
  for (const auto& refused : {
           base + "ostrel%2Fimages%2F",       // no file
           base + "ostrel%2Fimages%2Fa%2Fb",  // deeper
           base + "ostrel%2Fother%2Fab12",    // not images
           base + "..%2Fimages%2Fab12",       // a dot-dot game
           base + "ostrel%2Fimages%2F..",     // a dot-dot file
           base + "%2Fimages%2Fab12",         // empty game
           std::string("/%2Fother%2Froot%2Fnews%2Fostrel%2Fimages%2Fab12"),
           std::string("/%2Fhome%2Fp%2F.local%2Fshare%2Fostrel-games-launcher%2Fsettings.json"),
       }) {
    EXPECT_FALSE(news_image_path(refused, root)) << refused;
  }
  EXPECT_FALSE(news_image_path(base + "ostrel%2Fimages%2Fab12", "relative/root"));
}

TEST(AssetPath, ReadsRegularFilesWithoutFollowingLinks) {
  testing::TempTree tree;
  tree.dir("root");
  tree.dir("root/news");
  tree.dir("root/news/ostrel");
  tree.dir("root/news/ostrel/images");
  tree.file("root/news/ostrel/images/good", "PNG bytes");
  tree.file("secret", "secret");
  tree.link("root/news/ostrel/images/linked", (tree / "secret").string());
  tree.dir("root/news/ostrel/images/dir");
  tree.dir("outside");
  tree.dir("outside/images");
  tree.file("outside/images/x", "outside");
  tree.link("root/news/linkgame", (tree / "outside").string());
  const auto root = tree / "root";
  EXPECT_EQ(read_news_image(root, root / "news/ostrel/images/good").value(), "PNG bytes");
  EXPECT_FALSE(read_news_image(root, root / "news/ostrel/images/linked"));
  EXPECT_FALSE(read_news_image(root, root / "news/ostrel/images/dir"));
  EXPECT_FALSE(read_news_image(root, root / "news/linkgame/images/x"));
  EXPECT_FALSE(read_news_image(root, root / "news/ostrel/images/missing"));
}

}  // namespace
}  // namespace launcher::window
