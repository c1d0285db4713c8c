// The system Java of a developer's machine: the opt-in, the candidates on PATH and JAVA_HOME, and
// each candidate's banner, with fake `java` scripts.
#include "runtime/system_java.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/scoped_env.hpp"
#include "support/temp_tree.hpp"

namespace launcher::runtime {
namespace {

// Each test starts with the opt-in variable at "1" and JAVA_HOME constructed with no value, so
// candidates come only from the PATH a test sets unless it sets JAVA_HOME itself.
class SystemJavaTest : public ::testing::Test {
 protected:
  testing::TempTree tree;
  testing::ScopedEnv opt_in{"OSTREL_DEV_SYSTEM_JAVA", "1"};
  testing::ScopedEnv no_home{"JAVA_HOME", nullptr};

  // A directory holding an executable "java" that prints `banner` on standard error.
  std::filesystem::path java_dir(const std::string& name, const std::string& banner,
                                 int status = 0) {
    std::filesystem::create_directories(tree / name / "bin");
    const auto java = tree / name / "bin" / "java";
    // printf '%s' adds no newline and leaves backslashes and percent signs in the banner
    // uninterpreted; the banner sits inside single quotes, so it must not contain one.
    std::ofstream(java) << "#!/bin/sh\nprintf '%s' '" << banner << "' >&2\nexit " << status << "\n";
    ::chmod(java.c_str(), 0755);
    // Returns the bin directory, the form a PATH entry takes; callers use its parent_path() as a
    // JAVA_HOME.
    return tree / name / "bin";
  }
  static std::string version_banner(std::string_view version) {
    // Mimics the first lines of `java -version`; for example, "17.0.10" gives 'openjdk version
    // "17.0.10" 2024-01-16' as line one.
    return "openjdk version \"" + std::string(version) + "\" 2024-01-16\nOpenJDK Runtime\n";
  }
  std::string message_of(std::expected<std::filesystem::path, CoreError> result) {
    // Folds success and failure into one string so a single EXPECT_EQ covers either; a found java
    // reads as "path " plus its location.
    return result ? "path " + result->string() : result.error().message();
  }
};

TEST_F(SystemJavaTest, OptInMustBeExactlyOne) {
  const std::string refusal =
      "invalid argument for 'dev.resolve_runtime': system-java is dev-opt-in only "
      "(OSTREL_DEV_SYSTEM_JAVA=1); production resolves the verified cache";
  // Null, empty, "0", "true" and "1 " with a trailing space all count as not opted in, and each is
  // refused before the game name is looked up.
  for (const char* value : {static_cast<const char*>(nullptr), "", "0", "true", "1 "}) {
    testing::ScopedEnv env("OSTREL_DEV_SYSTEM_JAVA", value);
    EXPECT_EQ(message_of(resolve_system_java("no-such-game", 17)), refusal);
  }
  // Back at the fixture's "1", the same call passes the opt-in and fails on the unknown game,
  // which shows the refusal above came from the opt-in.
  EXPECT_EQ(message_of(resolve_system_java("no-such-game", 17)),
            "invalid argument for 'dev.resolve_runtime': unknown game 'no-such-game': no runtime "
            "matrix row");
}

TEST_F(SystemJavaTest, FirstAcceptableCandidateWinsAndTheFirstFailureIsKept) {
  const auto old = java_dir("eleven", version_banner("11.0.2"));
  // Exits 1 and is still accepted, because only the banner decides.
  const auto good = java_dir("seventeen", version_banner("17.0.10"), 1);  // status not examined
  const auto newer = java_dir("twentyone", version_banner("21.0.1"));
  {
    testing::ScopedEnv path("PATH", (old.string() + ":" + good.string()).c_str());
    // PATH order decides: the Java 11 entry is probed first and rejected, and then the Java 17
    // entry is returned.
    EXPECT_EQ(message_of(resolve_system_java("ostrel", 17)), "path " + (good / "java").string());
  }
  {
    testing::ScopedEnv path("PATH", (old.string() + ":" + newer.string()).c_str());
    // Neither candidate is accepted, and the error kept is the first candidate's, not the Java 21
    // one's.
    EXPECT_EQ(message_of(resolve_system_java("ostrel", 17)),
              "invalid argument for 'dev.resolve_runtime': system java reports Java 11, below the "
              "minimum Java 17");
  }
  {
    testing::ScopedEnv path("PATH", newer.string().c_str());
    // Java 21 meets the minimum of 17, but this game's matrix allows Java 17 only, so a newer
    // version is refused too.
    EXPECT_EQ(message_of(resolve_system_java("bava", 17)),
              "invalid argument for 'dev.resolve_runtime': system Java 21 for bava/linux/x86_64 is "
              "not in the supported matrix (Java 17 only)");
  }
  {
    // A banner in the old "1.x" form is read by its second number, so 1.8.0_292 counts as Java 8.
    testing::ScopedEnv path("PATH", java_dir("legacy", version_banner("1.8.0_292")).c_str());
    EXPECT_NE(message_of(resolve_system_java("ostrel", 17)).find("reports Java 8, below"),
              std::string::npos);
  }
}

TEST_F(SystemJavaTest, CandidatesFromPathThenJavaHomeEachOnce) {
  // This banner has no version line; the error quotes only its first line.
  const auto bin = java_dir("home", "no marker here\nsecond line\n");
  const auto home = bin.parent_path();
  {
    // Reached through PATH and JAVA_HOME alike: probed once, and its failure reported.
    testing::ScopedEnv path("PATH", bin.c_str());
    testing::ScopedEnv java_home("JAVA_HOME", home.c_str());
    EXPECT_EQ(message_of(resolve_system_java("ostrel", 17)),
              "io error: system java banner names no feature version: 'no marker here'");
  }
  {
    testing::ScopedEnv path("PATH", (tree / "nothing").c_str());
    testing::ScopedEnv java_home("JAVA_HOME",
                                 java_dir("jh", version_banner("17")).parent_path().c_str());
    // With nothing on PATH, JAVA_HOME/bin/java is tried, and a bare "17" is read as Java 17.
    EXPECT_EQ(message_of(resolve_system_java("ostrel", 17)),
              "path " + (tree / "jh/bin/java").string());
  }
  {
    testing::ScopedEnv path("PATH", java_dir("silent", "").c_str());
    // An empty banner appears as '<empty>' in the error.
    EXPECT_EQ(message_of(resolve_system_java("ostrel", 17)),
              "io error: system java banner names no feature version: '<empty>'");
  }
  {
    testing::ScopedEnv path("PATH", (tree / "nothing").c_str());
    // With no candidate at all, and JAVA_HOME unset by the fixture, the result is a not_found
    // error rather than an io error.
    EXPECT_EQ(resolve_system_java("ostrel", 17).error(),
              CoreError::not_found("system-java", "java on PATH"));
  }
}

}  // namespace
}  // namespace launcher::runtime
