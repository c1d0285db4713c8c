#include <cstdio>

#include "error.hpp"

int main() {
  const auto error = launcher::CoreError::not_implemented("start", "process entry",
                                                          "the launcher's roles are not built yet");
  std::fprintf(stderr, "%s\n", error.message().c_str());
  return 1;
}
