// Reading a command's params into its request record, and the check of every command's params
// that the connection handler runs before a request is admitted.
//
// Every failure is `InvalidArgument` {command as the caller passed it, the reader's one-line
// description without a position}. Pure functions; any thread.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "api/dev.hpp"
#include "api/install.hpp"
#include "api/migration.hpp"
#include "api/news.hpp"
#include "api/news_fetch.hpp"
#include "api/selfupdate.hpp"
#include "api/settings.hpp"
#include "api/snapshot.hpp"
#include "api/updates.hpp"
#include "codec/codec.hpp"
#include "error.hpp"

namespace launcher::service {

// Records whose value with every field absent (and every flag false) stands for null or {}.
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

inline bool is_null_or_empty_object(const nlohmann::ordered_json& params) {
  return params.is_null() || (params.is_object() && params.empty());
}

template <class R>
std::expected<R, CoreError> decode_params(std::string_view command,
                                          const nlohmann::ordered_json& params) {
  if constexpr (has_empty_form<R>) {
    if (is_null_or_empty_object(params)) return R{};
  }
  auto record = codec::from_value<R>(params);
  if (!record) {
    return std::unexpected(
        CoreError::invalid_argument(std::string(command), record.error().text()));
  }
  return std::move(*record);
}

// Success or the first refusal of the command's params; "Unknown command: {}" for a name that is
// no command of the protocol (matched exactly).
std::expected<void, CoreError> validate_params(std::string_view command,
                                               const nlohmann::ordered_json& params);

}  // namespace launcher::service
