// What a launch seals and what it leaves open on each operating system. Informational only:
// launch admission logs it once per launch. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher::launch {

struct ExecutionProtection {
  bool sealed_jar_inputs = false;
  bool sealed_runtime = false;
  bool owner_independent_transport = false;
  std::vector<std::string> residuals;  // one sentence per protection not given
  friend bool operator==(const ExecutionProtection&, const ExecutionProtection&) = default;
};

// For "linux", "macos" or "windows"; any other name gets every flag false and the one residual
// "unsupported platform '{os}': no execution guarantees".
ExecutionProtection execution_protection_for(std::string_view os);

// The os word of this build ("linux" here).
std::string_view build_os_word();

}  // namespace launcher::launch
