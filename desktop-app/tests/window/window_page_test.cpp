// The real window under the tests' X server, with the tests' bridge: the page, its transport,
// the window commands, the page's policy, outside links and a screenshot.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <thread>

#include "shell/window_icon.hpp"
#include "support/build_paths.hpp"
#include "support/display_session.hpp"
#include "support/file_bytes.hpp"
#include "support/harness_window.hpp"
#include "support/screen_capture.hpp"

namespace launcher::app::testing {
namespace {

using namespace std::chrono_literals;

using launcher::testing::read_bytes;

// A rejection as the page sees it: {"rejected": <raw value>}.
std::string rejection_of(const std::string& call) {
  // The page's own catch turns whatever the call throws into {rejected: e}, and a call that
  // resolves returns the string 'resolved'. One comparison against the result then tells both
  // outcomes apart and shows the rejected value exactly as thrown.
  return import_core + "try { await " + call +
         "; return 'resolved'; } catch (e) { return {rejected: e}; }";
}

// One window start serves every case of the suite.
class WindowPage : public ::testing::Test {
 protected:
  // Runs once, before the first case. A window that fails to start or a page that never settles is
  // only recorded here, so each case's SetUp fails with the window's last error instead.
  static void SetUpTestSuite() {
    root_ = display_session().dir() / "page-root";
    opener_log_ = display_session().dir() / "opened.log";
    // A run of the suite again (--gtest_repeat) starts from no saved placement and no link opened.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::remove(opener_log_, ec);
    const auto bin = display_session().dir() / "bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream stub(bin / "xdg-open");
      stub << "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> " << opener_log_.string() << "\n";
    }
    // Without the execute bit the window could not run the stub.
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Putting bin first in PATH makes the window started below, which inherits this environment,
    // find the stub before any other xdg-open.
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);
    auto window = HarnessWindow::start({"--root", root_.string()},
                                       (display_session().dir() / "page-window.log").string());
    if (!window) return;
    window_.emplace(std::move(*window));
    // The result is kept rather than asserted, so a page that never settles fails every case
    // through SetUp.
    page_ready_ = window_->wait_for(page_settled);
  }
  // Drops the shared window once the last case has run.
  static void TearDownTestSuite() { window_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(window_ && page_ready_) << (window_ ? window_->last_error : "no window");
  }

  // Reads the whole log on each call; it is empty until the stub has run once.
  static std::string opened() { return read_bytes(opener_log_); }
  // Waits until the browser was asked for a link holding `part`, or the tests' failure bound.
  static void wait_until_opened(const std::string& part) {
    // Polls every 50 ms. On timeout it returns without failing, leaving the following EXPECT_EQ to
    // show what the log holds.
    const auto deadline = std::chrono::steady_clock::now() + sign_limit;
    while (opened().find(part) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  }

  // The static inline members let every case share the one window started in SetUpTestSuite.
  static inline std::filesystem::path root_;
  static inline std::filesystem::path opener_log_;
  static inline std::optional<HarnessWindow> window_;
  static inline bool page_ready_ = false;
};

TEST_F(WindowPage, ShowsTheEmbeddedPageInAnUndecoratedWindowOfAtLeastItsMinimumSize) {
  auto& w = *window_;
  // The state's uri, decorated, width and height keys are checked against the page's address, no
  // title bar and the 1024x720 minimum.
  const auto state = w.call("!state");
  ASSERT_TRUE(state) << w.last_error;
  EXPECT_EQ((*state)["uri"], "app://localhost/");
  EXPECT_EQ((*state)["decorated"], false);
  EXPECT_GE((*state)["width"].get<int>(), 1024);
  EXPECT_GE((*state)["height"].get<int>(), 720);
  EXPECT_EQ(w.call("return document.title"), json("Ostrel Games"));
  // Never smaller than its minimum size.
  ASSERT_TRUE(w.call("!resize 600 400"));
  // Gives the window manager time to act on the resize before the state is read. A 600x400 request
  // must still leave at least 1024x720.
  std::this_thread::sleep_for(300ms);
  const auto small = w.call("!state");
  ASSERT_TRUE(small);
  EXPECT_GE((*small)["width"].get<int>(), 1024);
  EXPECT_GE((*small)["height"].get<int>(), 720);

  // Inline script is refused by the served policy.
  EXPECT_EQ(
      w.call("const s = document.createElement('script'); s.textContent = "
             "'window.inlineRan = true'; document.body.append(s); "
             "await new Promise(r => setTimeout(r, 100)); return window.inlineRan === undefined"),
      json(true));

  const auto png =
      std::filesystem::path(::launcher::testing::build_paths::window_artifact_dir) / "window.png";
  // A result of 10 or fewer is reported as a screen of one colour, which means nothing was drawn.
  EXPECT_GT(screenshot(png), 10u) << "the screen shows one colour: " << png;
}

TEST_F(WindowPage, EveryReplyResolvesAnEnvelopeAndInvokeRejectsWithTheRawValue) {
  auto& w = *window_;
  // echo answers with the arguments as sent and bytes false. With no arguments it gives {}, and a
  // Uint8Array body sets bytes true.
  EXPECT_EQ(w.call(import_core + "return await invoke('echo', {req: {game: 'ostrel'}, n: 1});"),
            json::parse(R"({"args":{"req":{"game":"ostrel"},"n":1},"bytes":false})"));
  EXPECT_EQ(w.call(import_core + "return await invoke('echo');"),
            json::parse(R"({"args":{},"bytes":false})"));
  EXPECT_EQ(w.call(import_core + "return (await invoke('echo', new Uint8Array([1, 2]))).bytes;"),
            json(true));
  // Command names match case by case, so 'Echo' is not found. The rejection is the plain string,
  // not wrapped in an object.
  EXPECT_EQ(w.call(rejection_of("invoke('Echo')")),
            json::parse(R"({"rejected":"Command Echo not found"})"));
  EXPECT_EQ(w.call(rejection_of("invoke('fail')")),
            json::parse(R"({"rejected":{"error":"NotImplemented","details":{"command":"fail"}}})"));

  // A call still running delays no other: the held call answers only once the echo has.
  EXPECT_EQ(
      w.call(import_core + "const order = []; const held = invoke('hold').then(v => order.push(v));"
                           "await invoke('echo').then(() => order.push('echo'));"
                           "await invoke('release'); await held; return order;"),
      json::parse(R"(["echo","released"])"));
}

TEST_F(WindowPage, EventsReachListenersOnceEachInOrderBeforeTheReplyThatFollowsThem) {
  auto& w = *window_;
  // After 300 events, atReply equal to 300 shows every event reached the listener before invoke
  // resolved. after staying at 300 shows the 5 events sent after stop() reached no listener.
  // inOrder requires each sequence to equal its index, 0 through 299.
  const auto result =
      w.call(import_core + import_event +
             "const seen = []; const stop = await listen('core-event', e => "
             "seen.push([e.event, e.payload.sequence]));"
             "const count = await invoke('emit', {count: 300});"
             "const atReply = seen.length; stop();"
             "await invoke('emit', {count: 5});"
             "return {count, atReply, after: seen.length,"
             " inOrder: seen.every((s, i) => s[0] === 'core-event' && s[1] === i)};");
  ASSERT_TRUE(result) << w.last_error;
  EXPECT_EQ(*result, json::parse(R"({"count":300,"atReply":300,"after":300,"inOrder":true})"));
  // Listening is allowed only for core-event; any other event name is refused with a message
  // naming it.
  EXPECT_EQ(w.call(rejection_of("invoke('plugin:event|listen', {event: 'other', handler: 1})")),
            json::parse(R"({"rejected":"plugin:event|listen not allowed for other"})"));
}

TEST_F(WindowPage, OutsideLinksOpenInTheBrowserOnlyAsPlainHttps) {
  auto& w = *window_;
  ASSERT_TRUE(w.call("location.href = 'https://example.com/news?id=1&x=$(id)'; return true;"));
  wait_until_opened("news");
  EXPECT_EQ(opened(), "1 https://example.com/news?id=1&x=$(id)\n");
  // Plain http is refused, so it must not reach the opener log.
  ASSERT_TRUE(w.call("location.href = 'http://example.com/'; return true;"));
  // An https link carrying a user and password is refused as well.
  ASSERT_TRUE(w.call("location.href = 'https://user:pw@example.com/'; return true;"));
  // A frame source never goes to the browser.
  ASSERT_TRUE(
      w.call("const f = document.createElement('iframe'); f.src = 'https://example.com/frame';"
             "document.body.append(f); return true;"));
  // window.open hands the link to the browser but returns null, so the page gets no new window.
  EXPECT_EQ(w.call("return window.open('https://example.com/popup') === null"), json(true));
  wait_until_opened("popup");
  std::this_thread::sleep_for(500ms);  // a refused link would open about as soon
  // Only the two plain https links were opened, each with exactly one argument.
  EXPECT_EQ(opened(), "1 https://example.com/news?id=1&x=$(id)\n1 https://example.com/popup\n");
  const auto state = w.call("!state");
  ASSERT_TRUE(state);
  // No link navigated the page itself away from its own address.
  EXPECT_EQ((*state)["uri"], "app://localhost/");
}

TEST_F(WindowPage, ImagesLoadOnlyFromTheDefaultRootsNewsCache) {
  auto& w = *window_;
  // The cache under the default root's data home is the only place allowed. elsewhere has the same
  // layout under another root.
  const auto cached = display_session().data_home() / "ostrel-games-launcher/news/ostrel/images";
  const auto elsewhere = display_session().dir() / "other-root/news/ostrel/images";
  std::filesystem::create_directories(cached);
  std::filesystem::create_directories(elsewhere);
  // Otherwise create_symlink below would fail on a repeated run.
  std::filesystem::remove(cached / "linked");  // left by an earlier run of the suite
  ASSERT_TRUE(shell::write_icon_png(cached / "aa11"));
  ASSERT_TRUE(shell::write_icon_png(elsewhere / "aa11"));
  // A link inside the cache pointing outside it must be refused, even though its target is a valid
  // image.
  std::filesystem::create_symlink(elsewhere / "aa11", cached / "linked");
  // Resolves to 'loaded' or 'refused' from the image's onload or onerror, so a refusal shows as a
  // load error.
  const auto load = [&](const std::filesystem::path& file) {
    return w.call(
        "const {convertFileSrc} = await import('/vendor/shell-api/core.js');"
        "const img = new Image(); const done = new Promise(r => { img.onload = () => r('loaded');"
        " img.onerror = () => r('refused'); }); img.src = convertFileSrc(" +
        json(file.string()).dump() + "); document.body.append(img); return await done;");
  };
  EXPECT_EQ(load(cached / "aa11"), json("loaded"));
  EXPECT_EQ(load(elsewhere / "aa11"), json("refused"));
  EXPECT_EQ(load(cached / "linked"), json("refused"));
  EXPECT_EQ(load(cached / "missing"), json("refused"));
}

// Last: it leaves the window minimised.
TEST_F(WindowPage, TheSevenWindowCommandsServeMainOnly) {
  auto& w = *window_;
  // call targets the window labelled 'main' unless another label is given.
  const std::string window_call =
      import_core + "const call = (c, l = 'main') => invoke('plugin:window|' + c, {label: l});";
  EXPECT_EQ(w.call(window_call + "return await call('is_maximized');"), json(false));
  ASSERT_TRUE(w.call(window_call + "return await call('toggle_maximize');"));
  // Maximising happens asynchronously, so wait_for polls until the script returns true.
  EXPECT_TRUE(w.wait_for(window_call + "return await call('is_maximized');"));
  ASSERT_TRUE(w.call(window_call + "return await call('internal_toggle_maximize');"));
  EXPECT_TRUE(w.wait_for(window_call + "return !(await call('is_maximized'));"));
  // A label other than main is refused with a message naming that window.
  EXPECT_EQ(
      w.call(window_call + "try { await call('is_maximized', 'other'); } catch (e) { return e; }"),
      json("plugin:window|is_maximized not allowed on window other"));
  // set_title is not one of the allowed commands, so it is refused without naming a window.
  EXPECT_EQ(w.call(window_call + "try { await call('set_title'); } catch (e) { return e; }"),
            json("plugin:window|set_title not allowed"));
  ASSERT_TRUE(w.call(window_call + "await call('minimize'); return true;"));
  // The window stays iconified, which is why this case must run last.
  EXPECT_TRUE(w.wait_state([](const json& s) { return s["iconified"] == true; }));
}

}  // namespace
}  // namespace launcher::app::testing
