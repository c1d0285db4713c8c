/*
 * Builds the window application's fixed context from build constants and produces it on a thread
 * of its own. The build's version text is parsed into a `SemanticVersion` during compilation, so a
 * malformed version stops the build rather than a run. `produce_app_context` shares a `Production`
 * record with a pthread that has an 8 MiB stack. The thread runs the producer into that record,
 * and the caller joins it before reading the result. The process exits with code 101 when the
 * thread cannot start or the producer throws.
 */
#include "app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "build_info/version.hpp"
#include "shell/page_policy.hpp"

namespace launcher::app {
namespace {

// 8 MiB, the size named in the message printed when the thread cannot be created.
constexpr std::size_t context_thread_stack = std::size_t{8} * 1024 * 1024;
constexpr int context_failed_exit = 101;

// "major.minor.patch" of digits; the version is a constant of the build, so a text that does not
// have that form cannot compile.
constexpr SemanticVersion parse_version(std::string_view text) {
  // Example "1.20.3": the digits accumulate per slot, giving parts {1, 20, 3}, and `part` ends at
  // 2. A throw during constant evaluation is a compile error.
  unsigned parts[3] = {0, 0, 0};
  std::size_t part = 0;
  bool digit_seen = false;
  for (char c : text) {
    if (c == '.') {
      // A dot needs a digit before it, so "1..2" is refused. A third dot would step past the
      // array's last slot.
      if (!digit_seen || ++part == 3) throw "version has more than three parts";
      digit_seen = false;
    } else if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<unsigned>(c - '0');
      digit_seen = true;
    } else {
      throw "version holds a character other than a digit or a dot";
    }
  }
  // "1.2" ends with `part` at 1; "1.2." ends with no digit after the last dot. Both are refused.
  if (part != 2 || !digit_seen) throw "version is not major.minor.patch";
  return {parts[0], parts[1], parts[2]};
}

constexpr SemanticVersion build_semantic_version = parse_version(build_info::build_version);

// Lives on the waiting thread's stack. That is sound because the waiter joins before returning.
// `result` stays empty when the producer throws.
struct Production {
  const std::function<AppContext()>* produce;
  std::optional<AppContext> result;
};

void* produce_on_thread(void* arg) {
  auto* production = static_cast<Production*>(arg);
  // Nothing may leave the thread's start routine. An empty `result` is the only failure signal the
  // waiting thread gets.
  try {
    production->result = (*production->produce)();
  } catch (...) {
    // Reported by the waiting thread.
  }
  return nullptr;
}

}  // namespace

// The seven window commands fill the seven-slot array in the header exactly. An eighth would not
// compile until that size grows.
AppContext app_context() {
  return AppContext{
      .identity = {.product_name = shell::product_name,
                   .version = build_info::build_version,
                   .parsed_version = build_semantic_version,
                   .identifier = "com.ostrelgames.launcher",
                   .package_name = "ostrel-launcher",
                   .description = "Ostrel Games umbrella launcher",
                   .authors = ""},
      .window = {.label = "main",
                 .page = "index.html",
                 .title = shell::product_name,
                 .width = 1024,
                 .height = 720,
                 .min_width = 1024,
                 .min_height = 720,
                 .decorations = false},
      .content_security_policy = shell::content_security_policy,
      .asset_scope = "$LOCALDATA/ostrel-games-launcher/news/*/images/*",
      .allowed_window_commands = {"plugin:event|listen", "plugin:window|close",
                                  "plugin:window|minimize", "plugin:window|toggle_maximize",
                                  "plugin:window|is_maximized", "plugin:window|start_dragging",
                                  "plugin:window|internal_toggle_maximize"},
  };
}

AppContext produce_app_context(const std::function<AppContext()>& produce) {
  Production production{&produce, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, context_thread_stack);
  pthread_t thread;
  // `pthread_create` returns its error number instead of setting errno, hence `strerror(started)`.
  const int started = pthread_create(&thread, &attributes, produce_on_thread, &production);
  // Destroying the attributes after creation does not affect the thread already started with them.
  pthread_attr_destroy(&attributes);
  if (started != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(started));
    std::fflush(stderr);
    // `_Exit` skips atexit handlers and static destructors, and need not flush streams, hence the
    // explicit flush.
    std::_Exit(context_failed_exit);
  }
  pthread_setname_np(thread, "app-context");
  // The join orders the thread's write of `result` before this read, and keeps `production` alive
  // for the whole run.
  pthread_join(thread, nullptr);
  if (!production.result) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(context_failed_exit);
  }
  return std::move(*production.result);
}

}  // namespace launcher::app
