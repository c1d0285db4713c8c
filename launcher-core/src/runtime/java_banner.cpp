/*
 * Pulls the quoted version out of a java -version banner and reduces it to a feature number.
 * Separately, it compares two runtime versions through the catalog's canonical form.
 */
#include "runtime/java_banner.hpp"

#include <charconv>
#include <limits>

#include "catalog/runtime_checks.hpp"

namespace launcher::runtime {

std::optional<std::string_view> parse_java_banner_version(std::string_view banner) {
  constexpr std::string_view marker = "version \"";
  auto at = banner.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = banner.substr(at + marker.size());
  // Example: `openjdk version "21.0.2"` gives "21.0.2", and a banner missing its closing quote
  // gives the rest of the text.
  return rest.substr(0, rest.find('"'));
}

std::optional<std::uint32_t> parse_java_banner(std::string_view banner) {
  auto version = parse_java_banner_version(banner);
  if (!version) return std::nullopt;
  // Java 8 and older announce themselves as "1.8.0_292".
  constexpr std::string_view legacy_prefix = "1.";
  std::string_view text = *version;
  // Example: "1.8.0_292" loses "1." and gives 8, "17.0.1" gives 17, and "1." alone leaves no
  // digits and gives nothing.
  if (text.starts_with(legacy_prefix)) text.remove_prefix(legacy_prefix.size());
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  std::uint32_t feature = 0;
  // Too many digits, such as "99999999999", overflow 32 bits, and from_chars reports that as an
  // error.
  auto [end, error] = std::from_chars(text.data(), text.data() + digits, feature);
  if (error != std::errc{} || end != text.data() + digits) return std::nullopt;
  return feature;
}

bool runtime_versions_equal(std::string_view a, std::string_view b) {
  auto left = catalog::canonical_runtime_version(a);
  auto right = catalog::canonical_runtime_version(b);
  // If either version fails to canonicalize, the result is false, even for identical strings.
  return left && right && *left == *right;
}

}  // namespace launcher::runtime
