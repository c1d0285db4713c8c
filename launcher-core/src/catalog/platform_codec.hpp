// How the platform names are written in documents: each variant as its one word.
//
// Stable: the words are document content.
#pragma once

#include <array>
#include <string_view>

#include "catalog/platform.hpp"
#include "codec/codec.hpp"

namespace launcher::codec {

template <>
struct EnumTraits<catalog::OsName> {
  static constexpr std::array<std::string_view, 3> names = {"windows", "linux", "macos"};
};

template <>
struct EnumTraits<catalog::ArchName> {
  static constexpr std::array<std::string_view, 2> names = {"x86_64", "aarch64"};
};

}  // namespace launcher::codec
