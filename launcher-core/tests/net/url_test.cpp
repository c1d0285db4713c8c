#include "net/url.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_tree.hpp"

namespace launcher::net {
namespace {

std::string href_or_failure(const std::expected<Url, UrlError>& url) {
  if (url) return url->href();
  return url.error().kind == UrlError::Kind::invalid ? "<invalid>" : "<unsupported>";
}

std::string parse_with(std::string_view text, std::optional<std::string_view> base) {
  if (!base) return href_or_failure(parse_url(text));
  auto parsed_base = parse_url(*base);
  if (!parsed_base) return "<bad base>";
  return href_or_failure(parse_url(text, *parsed_base));
}

TEST(UrlTest, SerializesWhatTheOriginIsMadeOf) {
  struct Case {
    std::string_view text;
    std::string_view scheme;
    std::optional<std::string> host;
    HostKind kind;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> port_or_default;
    std::string_view pathname;
  };
  const Case cases[] = {
      {"HTTPS://CDN.Example:443/A/./b/../c",
       "https",
       "cdn.example",
       HostKind::domain,
       {},
       443,
       "/A/c"},
      {"http://0x7f.1/", "http", "127.0.0.1", HostKind::ipv4, {}, 80, "/"},
      {"http://[0:0::1]:8080", "http", "[::1]", HostKind::ipv6, 8080, 8080, "/"},
      {"ftp://h:21/x", "ftp", "h", HostKind::domain, {}, 21, "/x"},
      {"foo://Host/%7e", "foo", "Host", HostKind::opaque, {}, {}, "/%7e"},
      {"mailto:x@y", "mailto", {}, HostKind::empty, {}, {}, "x@y"},
      {"file:///etc/passwd", "file", "", HostKind::empty, {}, {}, "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parse_url(c.text);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    if (c.host) {
      EXPECT_EQ(url->host_kind(), c.kind);
    }
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->port_or_default(), c.port_or_default);
    EXPECT_EQ(url->pathname(), c.pathname);
  }
}

TEST(UrlTest, CredentialsQueryAndFragmentAreKeptApart) {
  auto url = parse_url("https://us er:p@ss@h.example/p?q=1'#f g");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->query(), "q=1%27");
  EXPECT_EQ(url->fragment(), "f%20g");
  EXPECT_EQ(url->href(), "https://us%20er:p%40ss@h.example/p?q=1%27#f%20g");

  auto empty = parse_url("https://:@h.example/");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_credentials());
  EXPECT_EQ(empty->href(), "https://h.example/");
}

TEST(UrlTest, RefusesWhatIsNotAUrl) {
  const std::string_view texts[] = {
      "",
      "relative/path",
      "https://",
      "https://h:65536/",
      "https://h:8o/",
      "https://u@/",
      "https://a b/",
      "https://h%25/",
      "http://1.2.3.4.5/",
      "http://256.1.1.1/",
      "http://1..2/",
      "http://[1::2::3]/",
      "http://[::1/",
      "http://[::1%25eth0]/",
      "https://\xff/",
      "https://h.example/\xc3",
  };
  for (const auto text : texts) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url.has_value()) << url->href();
    EXPECT_EQ(url.error().kind, UrlError::Kind::invalid);
    EXPECT_FALSE(url.error().message.empty());
  }
}

TEST(UrlTest, InternationalHostsAreTheirOwnAnswerWithTheHostAsWritten) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://b\xc3\xbc"
       "cher.example/x",
       "b\xc3\xbc"
       "cher.example"},
      {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
      {"https://a.XN--p1ai:8443/", "a.XN--p1ai"},
      {"https://b%C3%BCcher.example/", "b%C3%BCcher.example"},
      {"wss://%ff/", "%ff"},
  };
  for (const auto& [text, host] : cases) {
    SCOPED_TRACE(text);
    auto url = parse_url(text);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().kind, UrlError::Kind::unsupported_host);
    EXPECT_EQ(url.error().host, host);
  }
  // Outside the special schemes a host is opaque and never converted.
  EXPECT_EQ(parse_with("foo://b\xc3\xbc"
                       "cher/",
                       std::nullopt),
            "foo://b%C3%BCcher/");
}

TEST(UrlTest, ResolvesAgainstABase) {
  struct Case {
    std::string_view base;
    std::string_view text;
    std::string_view href;
  };
  const Case cases[] = {
      {"https://a.example/x/y?q#f", "", "https://a.example/x/y?q"},
      {"https://a.example/x/y?q", "z", "https://a.example/x/z"},
      {"https://a.example/x/y", "../../../z", "https://a.example/z"},
      {"https://a.example/x/y", "/z?n", "https://a.example/z?n"},
      {"https://a.example/x/y", "?n", "https://a.example/x/y?n"},
      {"https://a.example/x/y", "#g", "https://a.example/x/y#g"},
      {"https://a.example:8443/x", "//b.example/p", "https://b.example/p"},
      {"https://a.example/x", "\\\\b.example\\p", "https://b.example/p"},
      {"https://a.example/x", "https:z", "https://a.example/z"},
      {"https://a.example/x", "http:z", "http://z/"},
      {"https://a.example/x", "ftp://f.example/", "ftp://f.example/"},
      {"https://a.example/x", "file:///etc/passwd", "file:///etc/passwd"},
      {"https://a.example/x", "https://[::1]:443", "https://[::1]/"},
      {"mailto:a", "b", "<invalid>"},
      {"mailto:a", "#b", "mailto:a#b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + std::string(c.text));
    EXPECT_EQ(parse_with(c.text, c.base), c.href);
  }
}

// Every special-scheme answer must be the browser's: the same href, or both refuse. Hosts this
// parser does not convert are listed as such and only checked to be answered that way.
struct DifferentialCase {
  std::string input;
  std::optional<std::string> base;
  bool unsupported = false;
};

std::vector<DifferentialCase> differential_cases() {
  std::vector<DifferentialCase> cases;
  const auto add = [&](std::string input, std::optional<std::string> base = std::nullopt) {
    cases.push_back({std::move(input), std::move(base), false});
  };
  const auto add_unsupported = [&](std::string input) {
    cases.push_back({std::move(input), {}, true});
  };
  for (const std::string scheme : {"http", "https", "ws", "wss", "ftp"}) {
    const std::string s = scheme + "://";
    for (const std::string host : {"EXAMPLE.com",
                                   "example.com.",
                                   "a..b",
                                   ".",
                                   "..",
                                   "a_b-c",
                                   "%41.example",
                                   "%2e",
                                   "0",
                                   "0x",
                                   "0x7f000001",
                                   "0177.0.0.1",
                                   "127.1",
                                   "127.0.1",
                                   "1.2.3.4.",
                                   "1.2.3.4..",
                                   "4294967295",
                                   "4294967296",
                                   "0xffffffff",
                                   "0x100000000",
                                   "09",
                                   "08.1",
                                   "1.0x",
                                   "foo.0x",
                                   "foo.09",
                                   "foo.1",
                                   "1.foo",
                                   "0x.0x.0",
                                   "999999999999999999999",
                                   "1.2.3.256",
                                   "256.0.0.1",
                                   "[::]",
                                   "[::1]",
                                   "[1:2:3:4:5:6:7:8]",
                                   "[1:2:3:4:5:6:7:8:9]",
                                   "[1::2:3:4:5:6:7]",
                                   "[::ffff:1.2.3.4]",
                                   "[::1.2.3.4]",
                                   "[1:0:0:2:0:0:0:3]",
                                   "[0:0:1:0:0:1:0:0]",
                                   "[::ffff:1.2.3]",
                                   "[::ffff:01.2.3.4]",
                                   "[::ffff:1.2.3.4.5]",
                                   "[FFFF::ABCD]",
                                   "[1:::2]",
                                   "[:1]",
                                   "[1:]",
                                   "[]",
                                   "[g::]",
                                   "a%20b",
                                   "a%00b",
                                   "a<b",
                                   "a^b",
                                   "a|b",
                                   "a%b",
                                   "a%7Cb",
                                   "a\\b",
                                   "a`b",
                                   "a{b",
                                   "a~b",
                                   "a$b",
                                   "a'b",
                                   "a\"b",
                                   "a!b",
                                   "a*b",
                                   "a=b",
                                   "a&b",
                                   "a+b",
                                   "a,b",
                                   "a;b",
                                   "localhost",
                                   "LOCALHOST"}) {
      add(s + host + "/");
    }
    for (const std::string rest : {"h:0/",
                                   "h:080/",
                                   "h:00000000000000000080/",
                                   "h:65535/",
                                   "h:65536/",
                                   "h:/",
                                   "h:x/",
                                   "h:80",
                                   "h:443",
                                   "h:21",
                                   "h::1/",
                                   "u:p@h/",
                                   "u@p@h/",
                                   "u:p:q@h/",
                                   "@h/",
                                   "u@/",
                                   ":@h/",
                                   "%40@h/",
                                   "u%3A@h/",
                                   "u\\@h/",
                                   "u^[]|;=`{}\"<> x:p^@h/",
                                   "h/a/./b/../c",
                                   "h/a/%2e/b/%2E%2e/c",
                                   "h/a/.%2e",
                                   "h/a/..",
                                   "h/a/.",
                                   "h/..",
                                   "h/%2e%2e/x",
                                   "h/a//b",
                                   "h//",
                                   "h\\a\\b",
                                   "h/a b<c>\"`{}^|",
                                   "h/\xc3\xa9",
                                   "h/%zz",
                                   "h/%",
                                   "h/a?b c'\"#d e`<>",
                                   "h?q#f",
                                   "h#f?q",
                                   "h/?",
                                   "h/#",
                                   "h/a?b?c",
                                   "h/a#b#c",
                                   "h/a\tb\nc\r",
                                   "  h/x  ",
                                   "h/\x7f",
                                   "h/a%2fb",
                                   "h/;a",
                                   "h/@a",
                                   "h/~a",
                                   "h/[a]",
                                   "h/:a"}) {
      add(s + rest);
    }
    add(scheme + ":h/x");
    add(scheme + ":/h/x");
    add(scheme + ":///h/x");
    add(scheme + ":\\\\h\\x");
    add(scheme + ":");
    add(scheme + "://");
    add(scheme + ":h", "https://a.example/b/c");
    add(scheme + ":?q", "https://a.example/b/c");
    add_unsupported(s +
                    "b\xc3\xbc"
                    "cher.example/");
    add_unsupported(s + "xn--bcher-kva.example/");
    add_unsupported(s + "a.Xn--x/");
    add_unsupported(s + "%C3%A9.example/");
    add_unsupported(s + "%ff/");
    add_unsupported(s + "\xef\xbd\x85xample.com/");  // full-width letter a browser would map
  }
  const std::string base = "https://u:p@a.example:8443/d1/d2/f?q#frag";
  for (const std::string input : {"",
                                  "x",
                                  "./x",
                                  "../x",
                                  "../../../../x",
                                  "/x",
                                  "//b.example",
                                  "//b.example:8443/x",
                                  "\\x",
                                  "\\\\b.example\\x",
                                  "?",
                                  "?n",
                                  "#",
                                  "#n",
                                  ".",
                                  "..",
                                  "x/..",
                                  "x/.",
                                  "%2e%2e/x",
                                  "https:",
                                  "https:x",
                                  "https:/x",
                                  "https://",
                                  "http:x",
                                  "http:/x",
                                  "ftp:x",
                                  "ws:x",
                                  "wss://w/x",
                                  "//[::1]",
                                  "///x",
                                  "////x",
                                  " x ",
                                  "\tx",
                                  "//@b.example",
                                  "//u@b.example",
                                  ";x",
                                  "@x",
                                  "?a#b",
                                  "a?b#c"}) {
    add(input, base);
  }
  // Other schemes: compared only as parsing or not.
  for (const std::string input : {"mailto:a@b",
                                  "data:text/plain,x",
                                  "javascript:alert(1)",
                                  "file:///etc/passwd",
                                  "file://host/x",
                                  "file://C:/x",
                                  "file:C|/x",
                                  "file://localhost/x",
                                  "file://h:1/x",
                                  "file://[::1]/x",
                                  "file://a%b/x",
                                  "foo://h/x",
                                  "foo://h:99999/x",
                                  "foo://a b/x",
                                  "foo://[x]/",
                                  "foo://h%20/x",
                                  "foo://@/",
                                  "foo:",
                                  "foo://",
                                  "foo:///x",
                                  "foo:/.//x",
                                  "a+b-c.d:x",
                                  "1a:x",
                                  "+a:x",
                                  "about:blank",
                                  "blob:https://a/b",
                                  "sc://ñ/x",
                                  "sc://%/x",
                                  "sc://a:b@/x",
                                  "sc://x:/",
                                  "sc://:1/"}) {
    add(input);
  }
  return cases;
}

bool names_compared_scheme(std::string_view text) {
  for (const std::string_view scheme : {"http:", "https:", "ws:", "wss:", "ftp:"}) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

TEST(UrlTest, AgreesWithTheBrowsersParser) {
  const auto cases = differential_cases();
  testing::TempTree tree;
  nlohmann::json inputs = nlohmann::json::array();
  for (const auto& c : cases) {
    inputs.push_back({{"input", c.input}, {"base", c.base ? nlohmann::json(*c.base) : nullptr}});
  }
  std::ofstream(tree / "inputs.json") << inputs.dump();
  std::ofstream(tree / "parse.js") << R"(
const cases = JSON.parse(require('fs').readFileSync(process.argv[2], 'utf8'));
const out = cases.map(({input, base}) => {
  try { return new URL(input, base === null ? undefined : base).href; } catch { return null; }
});
process.stdout.write(JSON.stringify(out));
)";
  const std::string command =
      "node '" + (tree / "parse.js").string() + "' '" + (tree / "inputs.json").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  ASSERT_EQ(::pclose(pipe), 0) << "node must be installed (scripts/setup)";
  const auto answers = nlohmann::json::parse(output);
  ASSERT_EQ(answers.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(nlohmann::json(c.input).dump() + (c.base ? " against " + *c.base : ""));
    std::expected<Url, UrlError> ours =
        c.base ? parse_url(c.input, *parse_url(*c.base)) : parse_url(c.input);
    if (c.unsupported) {
      ASSERT_FALSE(ours.has_value()) << ours->href();
      EXPECT_EQ(ours.error().kind, UrlError::Kind::unsupported_host);
      continue;
    }
    const auto& answer = answers[i];
    if (!ours) {
      EXPECT_EQ(ours.error().kind, UrlError::Kind::invalid) << ours.error().message;
    }
    const bool by_href = names_compared_scheme(c.input) ||
                         (ours && names_compared_scheme(ours->href())) ||
                         (answer.is_string() && names_compared_scheme(answer.get<std::string>()));
    if (by_href) {
      EXPECT_EQ(ours ? nlohmann::json(ours->href()) : nlohmann::json(nullptr), answer)
          << (ours ? "" : ours.error().message);
    } else {
      EXPECT_EQ(ours.has_value(), !answer.is_null())
          << (ours ? ours->href() : ours.error().message);
    }
  }
}

}  // namespace
}  // namespace launcher::net
