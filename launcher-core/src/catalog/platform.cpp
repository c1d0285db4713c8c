/*
 * Maps each OsName and ArchName to the lowercase word that signed documents use; the words match
 * the name arrays in platform_codec.hpp.
 */
#include "catalog/platform.hpp"

namespace launcher::catalog {

std::string_view os_word(OsName os) {
  switch (os) {
    case OsName::windows:
      return "windows";
    case OsName::linux:
      return "linux";
    case OsName::macos:
      return "macos";
  }
  // Reached only for a value outside the enumerators, which yields an empty word.
  return "";
}

std::string_view arch_word(ArchName arch) {
  switch (arch) {
    case ArchName::x86_64:
      return "x86_64";
    case ArchName::aarch64:
      return "aarch64";
  }
  return "";
}

}  // namespace launcher::catalog
