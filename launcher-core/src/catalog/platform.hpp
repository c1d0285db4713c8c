// The platform names that signed documents use for operating systems and processor
// architectures.
//
// Plain values; any thread. Stable: the words are document content.
#pragma once

#include <cstdint>
#include <string_view>

namespace launcher::catalog {

enum class OsName : std::uint8_t { windows, linux, macos };
enum class ArchName : std::uint8_t { x86_64, aarch64 };

std::string_view os_word(OsName os);
std::string_view arch_word(ArchName arch);

}  // namespace launcher::catalog
