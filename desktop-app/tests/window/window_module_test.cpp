// The window module as a release ships it: a generation laid out like one (the executable as its
// entry, the window module, the receipt) verifies, its window loads the module beside it and runs,
// and a daemon started from it maps none of the window libraries. A window whose module is
// missing, not a regular file or not loadable ends with one start-up line and exit code 1.
#include "window_module.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "selfupdate/generation.hpp"
#include "support/build_paths.hpp"
#include "support/display_session.hpp"
#include "support/generation_tree.hpp"
#include "support/harness_window.hpp"
#include "support/window_libraries.hpp"

namespace launcher::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string file_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A generation of the built launcher in `tree`; gives its build identity.
std::string shipped_generation(const fs::path& tree) {
  fs::remove_all(tree);
  return lay_out_generation_tree(
      tree, "0.1.28", whole_file_bytes(::launcher::testing::build_paths::launcher_exe),
      window_module_beside(::launcher::testing::build_paths::launcher_exe));
}

TEST(WindowModule, TheExecutableNeedsNoWindowLibraryAndTheModuleNoSearchPath) {
  for (const auto& library : needed_libraries(::launcher::testing::build_paths::launcher_exe)) {
    EXPECT_FALSE(is_window_library(library)) << library;
  }
  const fs::path module = window_module_beside(::launcher::testing::build_paths::launcher_exe);
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(module)));
  const auto section = dynamic_section(module);
  ASSERT_FALSE(section.empty());
  for (const auto& line : section) {
    EXPECT_EQ(line.find("(RPATH)"), std::string::npos) << line;
    EXPECT_EQ(line.find("(RUNPATH)"), std::string::npos) << line;
  }
}

TEST(WindowModule, AShippedGenerationVerifiesStartsItsWindowAndADaemonThatMapsNoWindowLibrary) {
  const fs::path tree = display_session().dir() / "shipped";
  const std::string identity = shipped_generation(tree);
  const auto verified = selfupdate::verify_generation(
      tree, catalog::OsName::linux, catalog::ArchName::x86_64, "0.1.28", identity);
  ASSERT_TRUE(verified) << verified.error().debug();

  // The receipt's identity covers the module: one byte more and the generation no longer verifies.
  const fs::path altered = display_session().dir() / "shipped-altered";
  fs::remove_all(altered);
  fs::copy(tree, altered, fs::copy_options::recursive);
  std::ofstream(altered / window_module_name, std::ios::app) << '\0';
  EXPECT_FALSE(selfupdate::verify_generation(altered, catalog::OsName::linux,
                                             catalog::ArchName::x86_64, "0.1.28", identity));

  const fs::path entry = tree / generation_entry_name;
  const fs::path root = display_session().dir() / "shipped-root";
  fs::remove_all(root);
  auto daemon = start_owner_daemon(root, "-daemon.log", entry.string());
  ASSERT_TRUE(daemon && fs::exists(root / "owner-ipc.json"))
      << file_text(root.string() + "-daemon.log");
  EXPECT_EQ(mapped_window_libraries(daemon->pid()), std::vector<std::string>{});

  // The window loads the generation's own module, draws and quits (smoke test) with exit code 0.
  auto window = Child::start({entry.string(), "--root", root.string(), "--smoke-test"}, {},
                             root.string() + "-window.log");
  ASSERT_TRUE(window);
  bool module_seen = false;
  std::optional<int> code;
  const auto deadline = std::chrono::steady_clock::now() + sign_limit;
  while (!code && std::chrono::steady_clock::now() < deadline) {
    module_seen = module_seen || maps_file_named(window->pid(), window_module_name);
    code = window->wait_exit(10ms);
  }
  EXPECT_EQ(code, 0) << file_text(root.string() + "-window.log");
  EXPECT_TRUE(module_seen);
  EXPECT_TRUE(daemon->running());
  EXPECT_EQ(mapped_window_libraries(daemon->pid()), std::vector<std::string>{});
  daemon->stop(SIGTERM);
}

TEST(WindowModule, AWindowWithoutItsLoadableModuleWritesOneStartUpLineAndExits1) {
  const fs::path real_module = window_module_beside(::launcher::testing::build_paths::launcher_exe);
  struct Case {
    std::string name;
    std::function<void(const fs::path& module)> make;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}},
      {"link", [&](const fs::path& module) { fs::create_symlink(real_module, module); }},
      {"directory", [](const fs::path& module) { fs::create_directory(module); }},
      {"not-a-library", [](const fs::path& module) { std::ofstream(module) << "not ELF\n"; }},
  };
  for (const auto& c : cases) {
    const fs::path dir = display_session().dir() / ("module-" + c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::copy_file(::launcher::testing::build_paths::launcher_exe, dir / "ostrel-launcher");
    c.make(dir / window_module_name);
    const fs::path log = dir / "window.log";
    auto window = Child::start(
        {(dir / "ostrel-launcher").string(), "--root", (dir / "root").string(), "--smoke-test"}, {},
        log.string());
    ASSERT_TRUE(window);
    EXPECT_EQ(window->wait_exit(sign_limit), 1) << c.name;
    const std::string text = file_text(log);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": " << text;
    EXPECT_NE(text.find(window_module_name), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(fs::exists(dir / "root" / "owner-ipc.json")) << c.name;
  }
}

}  // namespace
}  // namespace launcher::app::testing
