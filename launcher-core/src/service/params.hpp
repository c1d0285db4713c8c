// Parameter decoding and validation: how the params of an owner request become the command's
// request record, and which params the daemon admits before an operation is registered.
//
// The connection handler calls `validate_params` before it registers the operation; the
// dispatcher calls `decode_params` for the command's record afterwards, so params are read twice
// with the same answer. Every failure is `InvalidArgument` {command as sent, the reader's one-line
// description} (Stable: the texts reach the page). Pure functions; any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "api/dev.hpp"
#include "api/dev_verify_manifest.hpp"
#include "api/install.hpp"
#include "api/instances.hpp"
#include "api/launch.hpp"
#include "api/migration.hpp"
#include "api/news.hpp"
#include "api/news_fetch.hpp"
#include "api/selfupdate.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"
#include "api/updates.hpp"
#include "api/verify.hpp"
#include "catalog/platform.hpp"
#include "codec/codec.hpp"
#include "error.hpp"
#include "selfupdate/proof_records.hpp"

namespace launcher::service {

// Records whose value with every field absent (and every flag false) stands for null or {}
// params, made without reading.
template <class R>
inline constexpr bool has_empty_form = false;
template <>
inline constexpr bool has_empty_form<api::GetNewsRequest> = true;
template <>
inline constexpr bool has_empty_form<api::DevWatchRequest> = true;
template <>
inline constexpr bool has_empty_form<api::FetchNewsRequest> = true;
template <>
inline constexpr bool has_empty_form<api::SetSettingsRequest> = true;
template <>
inline constexpr bool has_empty_form<api::CheckUpdatesRequest> = true;
template <>
inline constexpr bool has_empty_form<api::GetImportantRequest> = true;
template <>
inline constexpr bool has_empty_form<api::ListInstancesRequest> = true;
template <>
inline constexpr bool has_empty_form<api::ApplySelfUpdateRequest> = true;
template <>
inline constexpr bool has_empty_form<api::MigrateExistingRequest> = true;
template <>
inline constexpr bool has_empty_form<api::SelfUpdateCheckRequest> = true;
template <>
inline constexpr bool has_empty_form<api::SubscribeRequest> = true;

// Null or an empty object.
bool is_empty_params(const nlohmann::ordered_json& params);

// The command's request record R read from `params`: the empty form when R has one and the
// params are empty, else R's reader (a record without an empty form refuses null like any other
// wrong type).
template <class R>
std::expected<R, CoreError> decode_params(std::string_view command,
                                          const nlohmann::ordered_json& params) {
  if constexpr (has_empty_form<R>) {
    if (is_empty_params(params)) return R{};
  }
  auto record = codec::from_value<R>(params);
  if (!record)
    return std::unexpected(
        CoreError::invalid_argument(std::string(command), record.error().message));
  return std::move(*record);
}

// Admits the params of every protocol command (the whole name, exactly and case-sensitively);
// any other name is "Unknown command: {name}". Keeps nothing it reads.
std::expected<void, CoreError> validate_params(std::string_view command,
                                               const nlohmann::ordered_json& params);

// "windows", "linux" or "macos" in any mix of ASCII case, nothing trimmed; else
// `InvalidArgument` {"dev.verify_manifest", "expected_os must be one of windows, linux, macos"}.
std::expected<catalog::OsName, CoreError> parse_expected_os(std::string_view text);
// "x86_64" or "aarch64" likewise; else "expected_arch must be one of x86_64, aarch64".
std::expected<catalog::ArchName, CoreError> parse_expected_arch(std::string_view text);

}  // namespace launcher::service
