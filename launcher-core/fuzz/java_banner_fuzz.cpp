// Any bytes as a java -version banner and as two runtime versions: the readers never fail, the
// version they find lies inside the banner, and version equality is symmetric and reflexive for
// every version that canonicalises.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "catalog/runtime_checks.hpp"
#include "runtime/java_banner.hpp"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "violation: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto version = launcher::runtime::parse_java_banner_version(text);
  if (version) {
    if (version->data() < text.data() ||
        version->data() + version->size() > text.data() + text.size()) {
      violated("version outside the banner");
    }
    if (version->find('"') != std::string_view::npos) violated("version holds a quote");
  }
  auto feature = launcher::runtime::parse_java_banner(text);
  if (feature && !version) violated("feature version without a version");
  auto half = text.size() / 2;
  auto a = text.substr(0, half);
  auto b = text.substr(half);
  if (launcher::runtime::runtime_versions_equal(a, b) !=
      launcher::runtime::runtime_versions_equal(b, a)) {
    violated("equality is not symmetric");
  }
  if (launcher::catalog::canonical_runtime_version(a).has_value() !=
      launcher::runtime::runtime_versions_equal(a, a)) {
    violated("equality is not reflexive");
  }
  return 0;
}
