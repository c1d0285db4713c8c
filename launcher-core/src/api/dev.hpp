// The records of the developer commands "dev.validate_catalog", "dev.resolve_runtime" and
// "dev.watch". A developer's tool sends the requests over the owner IPC; the daemon only reads
// them from the params value and only writes the responses into the reply's data.
//
// Plain values; any thread. Stable: keys and reading rules are the IPC peers' interface.
#pragma once

#include <optional>
#include <string>

#include "codec/codec.hpp"

namespace launcher::api {

struct DevValidateCatalogRequest {
  std::string catalog_path;
  friend bool operator==(const DevValidateCatalogRequest&,
                         const DevValidateCatalogRequest&) = default;
};

struct DevValidateCatalogResponse {
  bool valid = false;
  // The catalog failure's kebab-case code when `valid` is false; written as null when absent.
  std::optional<std::string> reason;
  friend bool operator==(const DevValidateCatalogResponse&,
                         const DevValidateCatalogResponse&) = default;
};

struct DevResolveRuntimeRequest {
  // The JSON text of a runtime envelope, parsed by the runtime store itself.
  std::string descriptor;
  friend bool operator==(const DevResolveRuntimeRequest&,
                         const DevResolveRuntimeRequest&) = default;
};

struct DevResolveRuntimeResponse {
  std::string path;  // the resolved java executable
  friend bool operator==(const DevResolveRuntimeResponse&,
                         const DevResolveRuntimeResponse&) = default;
};

struct DevWatchRequest {
  bool raw = false;  // not consulted by the command
  friend bool operator==(const DevWatchRequest&, const DevWatchRequest&) = default;
};

}  // namespace launcher::api

namespace launcher::codec {

template <>
struct RecordTraits<api::DevValidateCatalogRequest> {
  using R = api::DevValidateCatalogRequest;
  static constexpr std::string_view name = "DevValidateCatalogRequest";
  static constexpr auto fields = std::tuple{field("catalog_path", &R::catalog_path)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevValidateCatalogRequest);

template <>
struct RecordTraits<api::DevValidateCatalogResponse> {
  using R = api::DevValidateCatalogResponse;
  static constexpr std::string_view name = "DevValidateCatalogResponse";
  static constexpr auto fields = std::tuple{
      field("valid", &R::valid),
      field("reason", &R::reason).optional().null_absent(),
  };
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevValidateCatalogResponse);

template <>
struct RecordTraits<api::DevResolveRuntimeRequest> {
  using R = api::DevResolveRuntimeRequest;
  static constexpr std::string_view name = "DevResolveRuntimeRequest";
  static constexpr auto fields = std::tuple{field("descriptor", &R::descriptor)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevResolveRuntimeRequest);

template <>
struct RecordTraits<api::DevResolveRuntimeResponse> {
  using R = api::DevResolveRuntimeResponse;
  static constexpr std::string_view name = "DevResolveRuntimeResponse";
  static constexpr auto fields = std::tuple{field("path", &R::path)};
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevResolveRuntimeResponse);

template <>
struct RecordTraits<api::DevWatchRequest> {
  using R = api::DevWatchRequest;
  static constexpr std::string_view name = "DevWatchRequest";
  static constexpr auto fields = std::tuple{field("raw", &R::raw).defaults([] { return false; })};
};
LAUNCHER_CODEC_EXTERN(launcher::api::DevWatchRequest);

}  // namespace launcher::codec
