// A game JAR's manifest is outside input: any bytes as manifest text give Class-Path entries
// that are whole, whitespace-free pieces, or the one refusal; any bytes as a whole JAR file give
// a pass or one of the check's own refusals, never a crash.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "launch/generation_check.hpp"
#include "launch/jar_manifest.hpp"

namespace {

constexpr std::size_t longest_jar_input = 1 << 16;

[[noreturn]] void jar_fuzz_violated(const char* what) {
  std::fprintf(stderr, "violation: %s\n", what);
  std::abort();
}

struct JarFuzzDir {
  std::filesystem::path base;
  JarFuzzDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jar-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
  }
  ~JarFuzzDir() {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }
};

JarFuzzDir& jar_fuzz_dir() {
  static JarFuzzDir dir;
  return dir;
}

void check_manifest_text(std::string_view text) {
  auto entries = launcher::launch::jar_class_path_entries(text);
  if (!entries) return;
  for (const auto& entry : *entries) {
    if (entry.empty()) jar_fuzz_violated("empty Class-Path entry");
    for (const char c : entry) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        jar_fuzz_violated("Class-Path entry holds whitespace");
      }
    }
  }
}

void check_jar_file(std::string_view bytes) {
  const auto path = jar_fuzz_dir().base / "x.jar";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const launcher::launch::AuthorizedSet authorized{"x.jar", "lib/a.jar"};
  auto checked =
      launcher::launch::verify_jar_class_path(jar_fuzz_dir().base, "x.jar", authorized, "op-fuzz");
  if (checked) return;
  if (checked.error().kind() != launcher::CoreError::Kind::VerificationMismatch) {
    jar_fuzz_violated("a refusal that is not a verification mismatch");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > longest_jar_input) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    check_manifest_text(rest);
  } else {
    check_jar_file(rest);
  }
  return 0;
}
