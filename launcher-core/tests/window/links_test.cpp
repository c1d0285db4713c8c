#include "window/links.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::window {
namespace {

TEST(Links, OwnAddressesAreTheAppSchemeAndExactlyAboutBlank) {
  struct Case {
    const char* url;
    bool ours;
  };
  const std::vector<Case> cases = {
      {"app://localhost/", true},
      {"APP://localhost/index.html#x", true},
      {"app:anything", true},
      {"about:blank", true},
      {"about:blank#top", false},
      {"about:blank?x", false},
      {"https://localhost/", false},  // no http(s) host stands for the page
      {"http://app.localhost/", false},
      {"https://example.com/", false},
      {"file:///etc/passwd", false},
      {":nothing", false},
      {"", false},
      {"no scheme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url), c.ours) << c.url;
}

TEST(Links, OnlyPlainHttpsWithAHostOpensOutside) {
  struct Case {
    const char* url;
    bool open;
    const char* scheme;
  };
  const std::vector<Case> cases = {
      {"https://example.com/news?id=1#top", true, ""},
      {"HTTPS://Example.COM", true, ""},
      {"https://[::1]:8443/x", true, ""},
      {"http://example.com/", false, "http"},
      {"https://user@example.com/", false, "https"},
      {"https://user:secret@example.com/", false, "https"},
      {"https://:secret@example.com/", false, "https"},
      {"https:///path-only", false, "https"},
      {"https:example.com", false, "https"},
      {"mailto:someone@example.com", false, "mailto"},
      {"file:///etc/passwd", false, "file"},
      {"javascript:alert(1)", false, "javascript"},
  };
  for (const auto& c : cases) {
    const auto verdict = classify_link(c.url);
    EXPECT_EQ(verdict.open, c.open) << c.url;
    EXPECT_EQ(verdict.refused_scheme, c.scheme) << c.url;
  }
}

TEST(Links, TheOpenerGetsExactlyTheUrlAndAMissingOpenerNamesItself) {
  testing::TempTree tree;
  tree.dir("bin");
  const auto out = tree / "args";
  tree.file("bin/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                out.string() + ".tmp\nmv " + out.string() + ".tmp " + out.string() +
                                "\n");
  std::filesystem::permissions(tree / "bin/xdg-open", std::filesystem::perms::owner_all);
  {
    const std::string path_value = (tree / "bin").string() + ":/usr/bin:/bin";
    testing::ScopedEnv path("PATH", path_value.c_str());
    const std::string url = "https://example.com/a b?c=$(id)&d='e'";
    ASSERT_TRUE(open_in_browser(url));
    // The opener runs detached; its output appears whenever a loaded machine gets to it.
    EXPECT_TRUE(
        testing::eventually([&] { return tree.exists("args"); }, std::chrono::seconds(120)));
    EXPECT_EQ(tree.read("args"), url + "\n");
  }
  const std::string nothing = (tree / "nothing").string();
  testing::ScopedEnv empty("PATH", nothing.c_str());
  const auto missing = open_in_browser("https://example.com/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace launcher::window
