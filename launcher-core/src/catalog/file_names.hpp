// Which relative names a signed document may give to files on the player's disk: a strict,
// portable rule for artifact and patch names, a wider one for the members of a runtime archive,
// and the refusal of a name that would be the ancestor directory of another.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/syntax.hpp"

namespace launcher::catalog {

// "unsafe-filename" with the first failing rule's reason.
Check validate_artifact_name(std::string_view name);
Check validate_runtime_file_name(std::string_view name);
// CON, PRN, AUX, NUL, COM1-9, LPT1-9 and COM/LPT with a superscript 1-3, any ASCII case.
bool is_windows_device_stem(std::string_view stem);
// "ancestor-collision" when one name (ASCII-lowercased) is a directory above another.
Check check_ancestor_collisions(const std::vector<std::string_view>& names);

// ASCII letters lowered, other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace launcher::catalog
