#include "monitor/redact.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "catalog/staff_screen.hpp"

namespace launcher::monitor {
namespace {

struct RedactCase {
  std::string input;
  std::string expected;
};

TEST(RedactLineTest, RedactsAddressesTokensAndKeyedValues) {
  const RedactCase cases[] = {
      // Addresses keep scheme, host and port; the path and query vanish up to the next space.
      {"GET https://cdn.example.com:8443/a/b?x=1 done", "GET https://cdn.example.com:8443 done"},
      {"(see http://h.example/x) and \"https://h2/p\"",
       "(see http://h.example) and \"https://h2\""},
      // A user part is redacted up to its last '@', whatever it holds.
      {"https://u:p!w@h:1/x", "https://[redacted]@h:1"},
      {"https://a@b:c$d@host/p q", "https://[redacted]@host q"},
      {"https://host/p@x", "https://host"},
      // Bearer tokens, in any case; a missing token is marked.
      {"Bearer abcdefg", "Bearer *******"},
      {"auth BEARER abcdefg tail", "auth BEARER ******* tail"},
      {"x bearer ", "x bearer [redacted]"},
      // Keyed values.
      {"password=hunter2, next", "password=*******, next"},
      {"token = 'a b' rest", "token = '***' rest"},
      {R"({"password": "s3cr3t", "user": "x"})", R"({"password": "******", "user": "x"})"},
      {"token=", "token=[redacted]"},
      {"token", "token"},
      {"token is here", "token is here"},
      {"TOKEN:abc", "TOKEN:***"},
      {"ApiKey=xyz;other", "ApiKey=***;other"},
      // An underscore no longer hides a key; a letter or digit before it still does.
      {"access_token=abc client_secret=defg", "access_token=*** client_secret=****"},
      {"mytoken=abc 1token=abc", "mytoken=abc 1token=abc"},
      // Authorization: the scheme word stays, its credential is masked; one word is masked whole.
      {"Authorization: Basic dXNlcjpw", "Authorization: Basic ********"},
      {"authorization=opaque", "authorization=******"},
      {R"("Authorization": "Digest abc")", R"("Authorization": "Digest ***")"},
      {"Authorization: Bearer xyz", "Authorization: Bearer ***"},
      {"reauthorization: keep", "reauthorization: keep"},
      // Masks count characters, not bytes.
      {"pwd=h\u00e9llo", "pwd=*****"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_line(c.input), c.expected) << c.input;
  }
}

TEST(RedactLineTest, StaffMaterialReplacesTheWholeLine) {
  EXPECT_EQ(redact_line("x " + catalog::staff_canary() + " password=abc"),
            "[staff material redacted]");
  std::string encoded;
  for (const unsigned char c : catalog::staff_canary()) encoded += fmt::format("%{:02X}", c);
  EXPECT_EQ(redact_line("https://h/?q=" + encoded), "[staff material redacted]");
}

}  // namespace
}  // namespace launcher::monitor
