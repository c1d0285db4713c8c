// The fuzzing program of the library's targets: started through a link named after a target, it
// fuzzes that target alone, with libFuzzer's own flags and corpus as a program of its own would.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "fuzz_targets.hpp"

namespace {

// Chosen once, before the first input; libFuzzer's entry points leave no other way to carry it.
int (*chosen_entry)(const std::uint8_t*, std::size_t) = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  std::string_view started_as = *argc > 0 ? (*argv)[0] : "";
  if (const auto slash = started_as.rfind('/'); slash != std::string_view::npos) {
    started_as.remove_prefix(slash + 1);
  }
  for (const auto& target : launcher::fuzz::fuzz_targets) {
    if (target.name == started_as) {
      chosen_entry = target.entry;
      return 0;
    }
  }
  std::fprintf(stderr, "no fuzz target named '%.*s': start this program through a target's link\n",
               static_cast<int>(started_as.size()), started_as.data());
  std::exit(2);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return chosen_entry(data, size);
}
