// The Java runtime a platform bundle runs on (`RuntimeDescriptor`) and one file of its unpacked
// inventory (`RuntimeFile`).
//
// Plain values; any thread. Stable: keys, order and reading rules are document content; a list of
// `RuntimeFile` is also written into the runtime store's completion record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.hpp"

namespace launcher::catalog {

struct RuntimeFile {
  std::string name;  // relative path inside the unpacked runtime
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const RuntimeFile&, const RuntimeFile&) = default;
};

struct RuntimeDescriptor {
  std::string version;
  std::string url;
  std::string sha256;  // of the archive
  std::uint64_t size = 0;
  std::vector<RuntimeFile> files;
  friend bool operator==(const RuntimeDescriptor&, const RuntimeDescriptor&) = default;
};

}  // namespace launcher::catalog

namespace launcher::codec {

template <>
struct RecordTraits<catalog::RuntimeFile> {
  using R = catalog::RuntimeFile;
  static constexpr std::string_view name = "RuntimeFile";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("sha256", &R::sha256),
      field("size", &R::size),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::RuntimeFile);

template <>
struct RecordTraits<catalog::RuntimeDescriptor> {
  using R = catalog::RuntimeDescriptor;
  static constexpr std::string_view name = "RuntimeDescriptor";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      field("version", &R::version), field("url", &R::url),     field("sha256", &R::sha256),
      field("size", &R::size),       field("files", &R::files),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::catalog::RuntimeDescriptor);

}  // namespace launcher::codec
