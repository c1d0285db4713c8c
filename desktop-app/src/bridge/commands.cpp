/*
 * Maps each of the nineteen page command names to its body. Most bodies read the page's "req"
 * record and apply development steering where the entry names some. They then send the record once
 * through the owner session, and three of them copy the record's operation id into the envelope.
 * `list_games`, `snapshot` and `get_settings` ignore whatever the page sent, and `subscribe_since`
 * runs the catch-up handshake.
 */
#include "bridge/commands.hpp"

#include <array>

#include "api/games.hpp"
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
#include "bridge/answers.hpp"
#include "bridge/app_state.hpp"
#include "bridge/catch_up.hpp"
#include "bridge/page_args.hpp"
#include "client/session.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;

// Steering is a template argument, so each table entry fixes its steering at compile time with no
// run-time lookup.
template <class Request>
using Steer = void (*)(Request&, const DevFixtureSteering&);

// The steering of the sixteen commands that have none.
template <class Request>
void no_steering(Request&, const DevFixtureSteering&) {}

// Success resolves with the response record's JSON; failure rejects with the error's JSON object.
template <class Response>
PageAnswer answer(const std::expected<Response, CoreError>& result) {
  return result ? resolve_with(*result) : reject_with(result.error());
}

// Applies the command's steering, if it has one, to the record and sends it; the envelope carries
// a copy of the record's operation id only where `copies_operation_id`.
template <class Request, class Response, Steer<Request> steer, bool copies_operation_id>
std::expected<Response, CoreError> adapter_forward(
    client::OwnerSession& session, std::string_view command, Request request,
    const std::optional<DevFixtureSteering>& steering) {
  // `steering` is present only in development mode. It runs after the page's record is read, so it
  // can change what the page sent.
  if (steering) steer(request, *steering);
  std::optional<std::string> operation_id;
  // The id is copied after steering, so a steered id is the one placed in the envelope. Only
  // `install_update`, `launch` and `apply_self_update` pass true.
  if constexpr (copies_operation_id) operation_id = request.operation_id;
  // Forwarded commands are sent once, not through the retry-safe path that `safe_read` uses.
  return session.invoke_once<Response>(command, operation_id, request);
}

// The common body: read "req" with the record's reader, then forward it.
template <class Request, class Response, Steer<Request> steer = no_steering<Request>,
          bool copies_operation_id = false>
PageAnswer forward(const AppState& state, const PageCall& call) {
  // A malformed "req" is rejected with the reader's text and never reaches the owner.
  auto request = read_request<Request>(PageArgs::of(call));
  if (!request) return reject_with_text(request.error());
  return answer(adapter_forward<Request, Response, steer, copies_operation_id>(
      *state.session, call.command, std::move(*request), state.steering));
}

// "get_settings": a read sent once, with empty parameters, whatever the page sent.
PageAnswer get_settings(const AppState& state, const PageCall& call) {
  // No steering and no operation id: the parameters are always an empty object.
  return answer(state.session->invoke_once<api::GetSettingsResponse>(call.command, std::nullopt,
                                                                     json::object()));
}

// "list_games" and "snapshot": retry-safe reads with empty parameters, whatever the page sent.
template <class Response>
PageAnswer safe_read(const AppState& state, const PageCall& call) {
  return answer(state.session->invoke_safe<Response>(call.command, json::object()));
}

// Every body sends `call.command`, the name the page called, to the owner, so each key here is
// also the owner's command name. Any slot left without an initializer would be an empty entry.
constexpr std::array<BridgeCommand, 19> table = {{
    {"list_games", safe_read<api::ListGamesResponse>},
    {"check_updates",
     forward<api::CheckUpdatesRequest, api::CheckUpdatesResponse, apply_check_steering>},
    {"install_update",
     forward<api::InstallUpdateRequest, api::InstallUpdateResponse, apply_install_steering, true>},
    {"launch",
     forward<api::LaunchRequest, api::LaunchResponse, no_steering<api::LaunchRequest>, true>},
    {"stop_instance", forward<api::StopInstanceRequest, api::StopInstanceResponse>},
    {"focus_instance", forward<api::FocusInstanceRequest, api::FocusInstanceResponse>},
    {"list_instances", forward<api::ListInstancesRequest, api::ListInstancesResponse>},
    {"fetch_news", forward<api::FetchNewsRequest, api::FetchNewsResponse, apply_news_steering>},
    {"get_news", forward<api::GetNewsRequest, api::GetNewsResponse>},
    {"get_important", forward<api::GetImportantRequest, api::GetImportantResponse>},
    {"get_settings", get_settings},
    {"set_settings", forward<api::SetSettingsRequest, api::SetSettingsResponse>},
    {"verify_files", forward<api::VerifyFilesRequest, api::VerifyFilesResponse>},
    {"migrate_existing", forward<api::MigrateExistingRequest, api::MigrateExistingResponse>},
    {"self_update_check", forward<api::SelfUpdateCheckRequest, api::SelfUpdateCheckResponse>},
    {"apply_self_update", forward<api::ApplySelfUpdateRequest, api::ApplySelfUpdateResponse,
                                  no_steering<api::ApplySelfUpdateRequest>, true>},
    {"cancel_operation", forward<api::CancelOperationRequest, api::CancelOperationResponse>},
    {"snapshot", safe_read<api::SnapshotResponse>},
    {"subscribe_since", subscribe_since},
}};

}  // namespace

// A view of the namespace-scope table, valid for the whole process.
std::span<const BridgeCommand> bridge_commands() {
  return table;
}

}  // namespace launcher::app::bridge
