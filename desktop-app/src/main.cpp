#include <cstdio>

#include "error_json.hpp"

// Until the roles exist, every start ends with the start-up failure line.
int main() {
  const auto error = launcher::CoreError::not_implemented(
      "start", "process entry", "the launcher's roles are not built yet");
  std::fprintf(stderr, "%s\n", launcher::codec::to_text(error).c_str());
  return 1;
}
