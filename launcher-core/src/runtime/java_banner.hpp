// Reading the version a Java "-version" banner announces, and comparing runtime versions.
//
// Pure functions; any thread. None fails: an unreadable banner or version gives nothing or false.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace launcher::runtime {

// The text after the first `version "` up to the next double quote (to the end when none follows);
// may be empty. Nothing without the marker.
std::optional<std::string_view> parse_java_banner_version(std::string_view banner);

// The feature version: the banner version without a leading "1.", its leading decimal digits as a
// 32-bit number. Nothing when there are no digits or the value does not fit.
std::optional<std::uint32_t> parse_java_banner(std::string_view banner);

// True when both are MAJOR.MINOR.PATCH[+BUILD] runtime versions with the same MAJOR.MINOR.PATCH.
bool runtime_versions_equal(std::string_view a, std::string_view b);

}  // namespace launcher::runtime
