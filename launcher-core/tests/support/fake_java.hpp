// Fake `java` executables for tests: a shell script that plays the part of a runtime's launcher
// when it is started with "-version".
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "support/file_bytes.hpp"

namespace launcher::testing {

// A banner like the one JDK 17 prints on standard error.
inline std::string java_banner(std::string_view version) {
  return "openjdk version \"" + std::string(version) +
         "\" 2023-07-18\nOpenJDK Runtime Environment (build " + std::string(version) + ")\n";
}

// Writes an executable /bin/sh script at `path` whose body is `script`.
inline void write_fake_java(const std::filesystem::path& path, std::string_view script) {
  std::filesystem::create_directories(path.parent_path());
  write_bytes(path, "#!/bin/sh\n" + std::string(script) + "\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

// A fake java that prints `version`'s banner on standard error and exits with 0.
inline void write_banner_java(const std::filesystem::path& path, std::string_view version) {
  write_fake_java(path, "cat >&2 <<'BANNER'\n" + java_banner(version) + "BANNER");
}

}  // namespace launcher::testing
