// The page tests' record writer: the browser tests' fake bridge asks it, one JSON line at a time,
// for what the window's bridge would hand the page, so every answer, error and event the page sees
// in a test went through the project's own readers and writers, and every refusal carries the
// bridge's own text.
//
// Each line on standard input is one request; each gets one line on standard output:
//   {"op":"request","command":C,"args":A}   -> {"ok":true} or {"ok":false,"reject":R}: whether the
//                                              bridge reads the page's argument object A of C;
//                                              R is what the page's call would reject with
//   {"op":"answer","command":C,"value":V}   -> {"ok":true,"json":J}: V read as C's answer record
//                                              and written again ("subscribe_since": V holds
//                                              "epoch", "cursor" and "snapshot" (a snapshot or
//                                              null), J is the owner's acknowledgement with it)
//   {"op":"error","value":V}                -> {"ok":true,"json":J}: V read as a `CoreError`
//   {"op":"event","value":V}                -> {"ok":true,"json":J}: V read as a `SequencedEvent`
//   {"op":"policy"}                         -> {"ok":true,"json":P}: the policy the window serves
//                                              with every HTML file of the page
// A value that its record refuses gives {"ok":false,"error":<the reader's text>}. Test-only.
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/events.hpp"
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
#include "bridge/page_args.hpp"
#include "codec/codec.hpp"
#include "codec/error_json.hpp"
#include "error.hpp"
#include "shell/page_policy.hpp"

namespace {

using json = nlohmann::ordered_json;
using namespace launcher;

json refused_reading(const std::string& text) {
  return json{{"ok", false}, {"error", text}};
}

template <class R>
json rewritten(const json& value) {
  auto record = codec::from_value<R>(value);
  if (!record) return refused_reading(record.error().text());
  return json{{"ok", true}, {"json", codec::to_value(*record)}};
}

json page_rejects(json value) {
  return json{{"ok", false}, {"reject", std::move(value)}};
}

template <class Request>
json reads_request(const app::bridge::PageArgs& args) {
  auto request = app::bridge::read_request<Request>(args);
  if (!request) return page_rejects(json(request.error()));
  return json{{"ok", true}};
}

json reads_resume_point(const app::bridge::PageArgs& args) {
  auto since = app::bridge::read_optional<std::uint64_t>(args, "since");
  if (!since) return page_rejects(json(since.error()));
  auto epoch = app::bridge::read_optional<std::string>(args, "epoch");
  if (!epoch) return page_rejects(json(epoch.error()));
  if (since->has_value() != epoch->has_value()) {
    return page_rejects(codec::to_value(CoreError::invalid_argument(
        "subscribe_since", "since and epoch must be provided together (paired resume point)")));
  }
  return json{{"ok", true}};
}

// The owner's acknowledgement, as the owner writes it, with the chosen snapshot added.
json acknowledgement(const json& value) {
  if (!value.is_object() || !value.contains("epoch") || !value.contains("cursor")) {
    return refused_reading("a subscription answer needs \"epoch\" and \"cursor\"");
  }
  json ack = json::object();
  ack["subscribed"] = true;
  ack["epoch"] = value["epoch"];
  ack["cursor"] = value["cursor"];
  ack["gap_from"] = nullptr;
  ack["gap_to"] = nullptr;
  ack["snapshot"] = nullptr;
  if (value.contains("snapshot") && !value["snapshot"].is_null()) {
    auto snapshot = rewritten<api::SnapshotResponse>(value["snapshot"]);
    if (!snapshot["ok"].get<bool>()) return snapshot;
    ack["snapshot"] = snapshot["json"];
  }
  return json{{"ok", true}, {"json", std::move(ack)}};
}

// Per command: how the bridge reads the page's arguments, and its answer record.
struct PageCommand {
  std::string_view name;
  json (*reads)(const app::bridge::PageArgs&);
  json (*answers)(const json&);
};

json reads_nothing(const app::bridge::PageArgs&) {
  return json{{"ok", true}};
}

constexpr PageCommand page_commands[] = {
    {"list_games", reads_nothing, rewritten<api::ListGamesResponse>},
    {"check_updates", reads_request<api::CheckUpdatesRequest>,
     rewritten<api::CheckUpdatesResponse>},
    {"install_update", reads_request<api::InstallUpdateRequest>,
     rewritten<api::InstallUpdateResponse>},
    {"launch", reads_request<api::LaunchRequest>, rewritten<api::LaunchResponse>},
    {"stop_instance", reads_request<api::StopInstanceRequest>,
     rewritten<api::StopInstanceResponse>},
    {"focus_instance", reads_request<api::FocusInstanceRequest>,
     rewritten<api::FocusInstanceResponse>},
    {"list_instances", reads_request<api::ListInstancesRequest>,
     rewritten<api::ListInstancesResponse>},
    {"fetch_news", reads_request<api::FetchNewsRequest>, rewritten<api::FetchNewsResponse>},
    {"get_news", reads_request<api::GetNewsRequest>, rewritten<api::GetNewsResponse>},
    {"get_important", reads_request<api::GetImportantRequest>,
     rewritten<api::GetImportantResponse>},
    {"get_settings", reads_nothing, rewritten<api::GetSettingsResponse>},
    {"set_settings", reads_request<api::SetSettingsRequest>, rewritten<api::SetSettingsResponse>},
    {"verify_files", reads_request<api::VerifyFilesRequest>, rewritten<api::VerifyFilesResponse>},
    {"migrate_existing", reads_request<api::MigrateExistingRequest>,
     rewritten<api::MigrateExistingResponse>},
    {"self_update_check", reads_request<api::SelfUpdateCheckRequest>,
     rewritten<api::SelfUpdateCheckResponse>},
    {"apply_self_update", reads_request<api::ApplySelfUpdateRequest>,
     rewritten<api::ApplySelfUpdateResponse>},
    {"cancel_operation", reads_request<api::CancelOperationRequest>,
     rewritten<api::CancelOperationResponse>},
    {"snapshot", reads_nothing, rewritten<api::SnapshotResponse>},
    {"subscribe_since", reads_resume_point, acknowledgement},
};

const PageCommand* find_command(std::string_view name) {
  for (const auto& command : page_commands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

json serve(const json& line) {
  const std::string op = line.value("op", "");
  if (op == "error") return rewritten<CoreError>(line.value("value", json()));
  if (op == "event") return rewritten<api::SequencedEvent>(line.value("value", json()));
  if (op == "policy") {
    return json{{"ok", true}, {"json", std::string(app::shell::content_security_policy)}};
  }
  const PageCommand* command = find_command(line.value("command", ""));
  if (op == "request") {
    if (!command) return page_rejects(json("Command " + line.value("command", "") + " not found"));
    const json args = line.value("args", json::object());
    const app::bridge::PageCall call{std::string(command->name), args.dump(),
                                     line.value("bytes", false)};
    return command->reads(app::bridge::PageArgs::of(call));
  }
  if (op == "answer" && command) return command->answers(line.value("value", json()));
  return refused_reading("unknown request: " + line.dump());
}

}  // namespace

int main() {
  std::string text;
  while (std::getline(std::cin, text)) {
    json reply;
    try {
      reply = serve(json::parse(text));
    } catch (const std::exception& error) {
      reply = refused_reading(error.what());
    }
    std::cout << reply.dump() << '\n' << std::flush;
  }
  return 0;
}
