// Numbers as the settings messages and the launch's "--scale={}" argument print them: plain
// decimal notation with the shortest digits that read back to the same value, never an exponent,
// and no fractional part for a whole number (0.5 gives "0.5", 3.0 gives "3"). Not finite values
// print as "NaN", "inf" and "-inf". Pure; any thread.
#pragma once

#include <string>

namespace launcher::api {

std::string plain_decimal(double value);

}  // namespace launcher::api
