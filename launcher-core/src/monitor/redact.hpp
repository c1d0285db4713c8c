// Redaction of one line of a game client's output before it reaches the client log or a tail:
// staff material, the paths and queries of web addresses, user parts of addresses, bearer tokens,
// authorization values and the values of keyed secrets. Pure and deterministic; any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher::monitor {

// The redacted line (without its line end). Never fails.
std::string redact_line(std::string_view line);

}  // namespace launcher::monitor
