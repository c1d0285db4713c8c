#include "net/network_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launcher::net {
namespace {

constexpr std::string_view denied =
    "external network egress is denied by policy; only registered fixture origins are allowed";

TEST(NetworkPolicyTest, AllowListEntriesAdmitTheirOriginOnly) {
  const std::vector<std::string> entries = {
      " \t https://CDN.example/live/x/ \n",  // white space, path and trailing slash
      "https://u@mirror.example",            // credentials: skipped
      "https://:p@other.example",
      "ftp://files.example",
      "///",
      "",
      "https://b\xc3\xbc"
      "cher.example",  // internationalised: skipped
      "http://a.example:8080",
  };
  const auto policy = policy_for_urls(entries);
  ASSERT_EQ(policy.origins.size(), 2u);

  const std::pair<std::string_view, bool> cases[] = {
      {"https://cdn.example", true},
      {"https://cdn.example/", true},
      {"https://cdn.example:443/other/path?q#f", true},
      {"https://cdn.example:8443/x", false},
      {"http://cdn.example/x", false},
      {"https://mirror.example/x", false},
      {"https://other.example/x", false},
      {"http://a.example:8080/y", true},
      {"http://a.example/y", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    const auto checked = check_url(policy, url);
    EXPECT_EQ(checked.has_value(), allowed);
    if (!checked) {
      EXPECT_EQ(checked.error(),
                CoreError::network_blocked_by_policy(std::string(url), std::string(denied)));
    }
  }
}

TEST(NetworkPolicyTest, ChecksComeInOrderAndNameTheUrlAsPassed) {
  NetworkPolicy allowed = new_offline_enforced();
  ASSERT_TRUE(allow_origin(allowed, "https://cdn.example"));
  ASSERT_FALSE(allow_origin(allowed, "mailto:x@cdn.example"));
  const NetworkPolicy empty = new_offline_enforced();
  struct Case {
    const NetworkPolicy* policy;
    std::string_view url;
    CoreError expected;
  };
  const Case cases[] = {
      {&empty, "not a url",
       CoreError::invalid_argument(
           "network_policy", "invalid destination URL 'not a url': relative URL without a base")},
      {&allowed, "https://cdn.example:99999/",
       CoreError::invalid_argument("network_policy",
                                   "invalid destination URL 'https://cdn.example:99999/': invalid "
                                   "port number")},
      {&allowed, "https://xn--bcher-kva.example/",
       CoreError::invalid_argument("network_policy",
                                   "invalid destination URL 'https://xn--bcher-kva.example/': "
                                   "international domain names are not supported")},
      {&allowed, "https://user@cdn.example/",
       CoreError::network_blocked_by_policy("https://user@cdn.example/",
                                            "userinfo in URL is forbidden")},
      {&allowed, "ftp://cdn.example/",
       CoreError::network_blocked_by_policy("ftp://cdn.example/",
                                            "only http(s) fixture origins are permitted")},
      {&allowed, "file:///etc/passwd",
       CoreError::network_blocked_by_policy("file:///etc/passwd",
                                            "only http(s) fixture origins are permitted")},
      {&empty, "https://cdn.example/",
       CoreError::network_blocked_by_policy("https://cdn.example/", std::string(denied))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto checked = check_url(*c.policy, c.url);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.expected);
  }
}

TEST(NetworkPolicyTest, AnAllowListEntryLosesUnicodeWhiteSpaceAtBothEnds) {
  const std::pair<std::string_view, bool> cases[] = {
      {"\u3000https://cdn.example/\u00a0\u2003", true},
      {"\u0085\thttps://cdn.example\u205f\n", true},
      // A malformed sequence whose bits spell U+3000 is no white space.
      {"https://cdn.example\xe3\x40\x80", false},
  };
  for (const auto& [entry, admits] : cases) {
    SCOPED_TRACE(entry);
    NetworkPolicy policy = new_offline_enforced();
    (void)allow_origin(policy, std::string(entry));
    EXPECT_EQ(check_url(policy, "https://cdn.example/x").has_value(), admits);
  }
}

TEST(NetworkPolicyTest, TheJudgedUrlIsTheSerialization) {
  NetworkPolicy policy = new_offline_enforced();
  ASSERT_TRUE(allow_origin(policy, "https://cdn.example"));
  // A backslash is a path separator to a browser but not to every parser: what is sent is the
  // serialization of what was judged.
  const auto checked = check_url(policy, "https://cdn.example\\@evil.example/x/../y");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->href(), "https://cdn.example/@evil.example/y");
  const auto judged = check_url(policy, "  HTTPS://CDN.EXAMPLE:443\\live\\..\\a b  ");
  ASSERT_TRUE(judged.has_value());
  EXPECT_EQ(judged->href(), "https://cdn.example/a%20b");
}

}  // namespace
}  // namespace launcher::net
