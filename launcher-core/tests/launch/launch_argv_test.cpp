/*
 * Tests render_launch_argv, which builds the client command line from a ClientContract, a mac
 * flag, the data root and the channel. It refuses caller extras that would take over settings the
 * supervisor owns. It also tests the session-path checks that keep a --sessionfile lexically
 * inside the data root under POSIX or Windows rules. Every refusal is compared as its exact
 * message text.
 */
#include "launch/launch_argv.hpp"

#include <gtest/gtest.h>

namespace launcher::launch {
namespace {

// Exact refusal texts shared by the table cases below.
const std::string caller_home =
    "refused caller-supplied -Duser.home: the data root is supervisor-owned";
const std::string session_override =
    "refused session override: session-file selection is supervisor-owned; omit it";

// Builds the refusal text for an argument rejected as an invented switch, quoting it as given.
std::string invented(std::string_view arg) {
  return "refused invented switch '" + std::string(arg) + "': clients reject unknown options";
}

// The order is the contract's JVM arguments (mac_args when the flag is true, args otherwise), then
// ostrel's -Drunelite.channel property, then -Duser.home, the main class and the extras verbatim.
// The bava contract gets no channel property.
TEST(LaunchArgvTest, RendersTheJvmSideThenTheMainClassAndTheExtrasUnchanged) {
  const auto ostrel = ClientContract::ostrel();
  auto mac = render_launch_argv(ostrel, true, "/h", "live", {});
  ASSERT_TRUE(mac);
  std::vector<std::string> expected = ostrel.jvm.mac_args;
  expected.insert(expected.end(),
                  {"-Drunelite.channel=live", "-Duser.home=/h", "net.runelite.client.RuneLite"});
  EXPECT_EQ(*mac, expected);

  const auto bava = ClientContract::bava();
  auto plain = render_launch_argv(bava, false, "/h", "live", {"--x", "sessionfile=/x"});
  ASSERT_TRUE(plain);
  expected = bava.jvm.args;
  expected.insert(expected.end(),
                  {"-Duser.home=/h", "net.runelite.client.RuneLite", "--x", "sessionfile=/x"});
  EXPECT_EQ(*plain, expected);
}

TEST(LaunchArgvTest, RefusesExtraArgumentsThatTakeOverWhatTheSupervisorOwns) {
  // The explicit length of 7 keeps the embedded NUL, which a plain string literal would cut off.
  const std::string with_nul("-Dx=a\0b", 7);
  // Any argument starting with -Duser.home is refused, and data-dir anywhere in an argument is an
  // invented switch, so "--sessionfile=/data-dir/s" reports that rather than a session override.
  // Session overrides cover one or two dashes, with or without a value. In the multi-argument case
  // the first offender wins even though -Duser.home follows.
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"-Duser.home"}, caller_home},
      {{"-Duser.homeX"}, caller_home},
      {{"-Duser.home=/x/data-dir"}, caller_home},
      {{"--data-dir=/x"}, invented("--data-dir=/x")},
      {{"-Dclient.data-dir=1"}, invented("-Dclient.data-dir=1")},
      {{"xdata-dirx"}, invented("xdata-dirx")},
      {{"--sessionfile=/data-dir/s"}, invented("--sessionfile=/data-dir/s")},
      {{"--sessionfile"}, session_override},
      {{"-sessionfile"}, session_override},
      {{"--sessionfile=/tmp/s"}, session_override},
      {{"-sessionfile="}, session_override},
      {{"ok", "--sessionfile", "-Duser.home"}, session_override},
      // NUL is tested first: the client would receive a different, shorter argument.
      {{with_nul}, "refused argument containing NUL: the client cannot receive it"},
      {{std::string("-Duser.home\0", 12)},
       "refused argument containing NUL: the client cannot receive it"},
  };
  // All cases use ostrel without the mac flag; the first extra labels a failure.
  for (const auto& [extra, message] : refused) {
    auto argv = render_launch_argv(ClientContract::ostrel(), false, "/h", "live", extra);
    ASSERT_FALSE(argv) << extra.front();
    EXPECT_EQ(argv.error(), message);
  }
  // Near misses pass: a property name short of user.home, a suffix after sessionfile, three
  // dashes, and sessionfile= with no dash.
  for (const std::string passes :
       {"-Duser.hom", "--sessionfileX", "---sessionfile", "sessionfile=/x"}) {
    EXPECT_TRUE(render_launch_argv(ClientContract::ostrel(), false, "/h", "live", {passes}))
        << passes;
  }
}

// A data-root mechanism other than -Duser.home is refused, and so is a JVM array name that is not
// a client array.
TEST(LaunchArgvTest, RefusesAForeignMechanismOrArrayName) {
  auto contract = ClientContract::bava();
  contract.data_root_mechanism = "--home";
  EXPECT_EQ(render_launch_argv(contract, false, "/h", "c", {}).error(),
            "unsupported data-root mechanism '--home': only -Duser.home is contracted");
  contract = ClientContract::bava();
  contract.jvm.array_name = "launcherJvm11Arguments";
  EXPECT_EQ(render_launch_argv(contract, false, "/h", "c", {}).error(),
            "refused JVM array 'launcherJvm11Arguments': only client arrays may launch the client");
  // Either client array name is accepted in either slot.
  contract.jvm.array_name = "clientJvm17MacArguments";
  EXPECT_TRUE(render_launch_argv(contract, false, "/h", "c", {}));
}

// Builds the session-path refusal text from the candidate, the reason and the data root, quoting
// each as given.
std::string outside(std::string_view candidate, std::string_view reason, std::string_view root) {
  return "refused --sessionfile='" + std::string(candidate) + "': " + std::string(reason) +
         " (omit it, or use an absolute path inside '" + std::string(root) + "')";
}

// Containment is lexical: "." and ".." are resolved and doubled slashes collapse, so "/r/../r/s"
// stays inside "/r", and the data root itself is accepted.
TEST(SessionPathTest, PosixPathsMustStayLexicallyInsideTheDataRoot) {
  for (const char* passes : {"/r/s", "/r", "/r/../r/s", "/r/./s", "//r//s"}) {
    EXPECT_TRUE(validate_supervisor_session_path(passes, "/r", false)) << passes;
  }
  // An empty candidate is refused before the root is examined, so the case with both empty reports
  // "empty path", while a relative or empty root gives its own message outside the quoted format.
  // Climbing above "/" and reaching "/" under root "/r" give different reasons.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"/r/../other/s", "/r", outside("/r/../other/s", "outside the data root", "/r")},
      {"/..", "/r", outside("/..", "escapes above the filesystem root", "/r")},
      {"/", "/r", outside("/", "escapes above the data root", "/r")},
      {"s", "/r",
       outside("s", "not an absolute path; relative session files resolve against the shared CWD",
               "/r")},
      {"", "/r", outside("", "empty path", "/r")},
      {"", "", outside("", "empty path", "")},
      {"/r/s", "", "supervisor data root '' is not absolute; cannot bound --sessionfile"},
      {"/r/s", "r", "supervisor data root 'r' is not absolute; cannot bound --sessionfile"},
  };
  for (const auto& [candidate, root, message] : refused) {
    auto checked = validate_supervisor_session_path(candidate, root, false);
    ASSERT_FALSE(checked) << candidate;
    EXPECT_EQ(checked.error(), message);
  }
}

// Drive letters compare case-insensitively, and backslashes and forward slashes are both accepted
// as separators.
TEST(SessionPathTest, WindowsPathsCompareTheirAnchorsAndKeepSegmentCase) {
  EXPECT_TRUE(validate_supervisor_session_path("C:\\data\\s", "c:/data", true));
  EXPECT_TRUE(validate_supervisor_session_path("\\\\srv\\share\\x", "//SRV/SHARE", true));
  // Server and share compare lower-cased over all of Unicode, segments still byte for byte.
  EXPECT_TRUE(validate_supervisor_session_path("\\\\SÉRVEUR\\ΠΑΡΤ\\x", "//sérveur/παρτ", true));
  // A capital sigma at the end of the share lowers to the final form ς, so "ΣΑΣ" matches "σας".
  EXPECT_TRUE(validate_supervisor_session_path("\\\\srv\\ΣΑΣ\\x", "\\\\srv\\σας", true));
  // The dotted capital İ lowers to "i" followed by a combining dot above, which matches the root
  // spelled that way.
  EXPECT_TRUE(validate_supervisor_session_path("//İSTANBUL/Dİsk/x",
                                               "\\\\i\u0307stanbul\\di\u0307sk", true));
  // Shows the stored anchor directly: server and share lowered, with the trailing Σ of ΣΟΦΟΣ
  // becoming ς.
  EXPECT_EQ(windows_anchor_split("\\\\ÄRGER\\ΣΟΦΟΣ\\Ü")->anchor,
            (WindowsAnchor{UncAnchor{"ärger", "σοφος"}}));
  // Path segments keep their case: "Data" against "data" and "Ü" against "ü" fall outside, while
  // the share "ÉTÉ" still matches "été". Verbatim prefixes, UNC paths without a share and a bare
  // drive root are refused.
  const std::vector<std::tuple<std::string, std::string, std::string>> refused = {
      {"D:\\x", "C:\\x", outside("D:\\x", "different volume/share than the data root", "C:\\x")},
      {"C:\\Data\\s", "c:\\data", outside("C:\\Data\\s", "outside the data root", "c:\\data")},
      {"\\\\?\\C:\\x", "C:\\x",
       outside("\\\\?\\C:\\x", "unsupported device/verbatim prefix in '\\\\?\\C:\\x'", "C:\\x")},
      {"\\\\srv", "C:\\x",
       outside("\\\\srv", "UNC path needs server and share: '\\\\srv'", "C:\\x")},
      {"C:\\", "C:\\x", outside("C:\\", "not an absolute Windows path: 'C:\\'", "C:\\x")},
      {"\\\\srv\\ÉTÉ\\Ü", "//SRV/été/ü",
       outside("\\\\srv\\ÉTÉ\\Ü", "outside the data root", "//SRV/été/ü")},
      // The dotted capital I lower-cases with its dot, so it is not a plain "i".
      {"//İSTANBUL/x", "\\\\istanbul\\x",
       outside("//İSTANBUL/x", "different volume/share than the data root", "\\\\istanbul\\x")},
      {"C:\\x\\s", "x", "supervisor data root 'x' is not absolute; cannot bound --sessionfile"},
  };
  for (const auto& [candidate, root, message] : refused) {
    auto checked = validate_supervisor_session_path(candidate, root, true);
    ASSERT_FALSE(checked) << candidate;
    EXPECT_EQ(checked.error(), message);
  }
}

// On POSIX rules a drive path is relative. On Windows rules a drive path with a separator and a
// backslash UNC start count as absolute, while "C:\" and a forward-slash UNC form do not.
TEST(SessionPathTest, AbsolutenessFollowsEachRuleSet) {
  EXPECT_TRUE(is_absolute_for("/x", false));
  EXPECT_FALSE(is_absolute_for("", false));
  EXPECT_FALSE(is_absolute_for("C:\\x", false));
  EXPECT_TRUE(is_absolute_for("C:\\x", true));
  EXPECT_TRUE(is_absolute_for("\\\\srv", true));
  EXPECT_FALSE(is_absolute_for("//srv/share", true));
  EXPECT_FALSE(is_absolute_for("C:\\", true));
}

}  // namespace
}  // namespace launcher::launch
