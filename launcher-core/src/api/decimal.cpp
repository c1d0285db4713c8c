#include "api/decimal.hpp"

#include <charconv>
#include <cmath>

namespace launcher::api {

std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation of the largest double needs 309 digits before the point.
  char buffer[400];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, written.ptr);
}

}  // namespace launcher::api
