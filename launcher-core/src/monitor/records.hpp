// The instance monitor's input and its files: the spec it is started with, the record by which it
// announces itself, the exit file it writes last, and where these live under the data root.
//
// Stable: the spec is the monitor's command line and the files outlive the daemon that started
// the monitor (a later daemon adopts the instance through them). Readers take a JSON object: every
// key required, a repeated key refused, unknown keys ignored, only whitespace after it.
//
// Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_identity.hpp"

namespace launcher::monitor {

// The monitor's one argument after the switch "--ostrel-instance-monitor".
struct MonitorSpec {
  std::string instance_id;
  std::string log_dir;
  std::string tail_path;
  std::string exit_path;
  std::string monitor_path;
  std::int32_t out_fd = -1;  // read end of the client's standard output, inherited at this number
  std::int32_t err_fd = -1;  // the same for standard error
  friend bool operator==(const MonitorSpec&, const MonitorSpec&) = default;
};

// Who the monitor is: its process id and the identity of that process.
struct MonitorRecord {
  std::uint32_t monitor_pid = 0;
  platform::StartNanos monitor_start_nanos = 0;
  std::string monitor_boot_id;
  friend bool operator==(const MonitorRecord&, const MonitorRecord&) = default;
};

// Written once both of the client's streams have ended; its presence is what readers test.
struct MonitorExit {
  std::string instance_id;
  bool done = true;
  friend bool operator==(const MonitorExit&, const MonitorExit&) = default;
};

// Compact JSON, fields in declaration order, no line end.
std::string encode_monitor_spec(const MonitorSpec& spec);
std::string encode_monitor_record(const MonitorRecord& record);
std::string encode_monitor_exit(const MonitorExit& exit);

// The reading error's text on failure.
std::expected<MonitorSpec, std::string> read_monitor_spec(std::string_view text);
std::expected<MonitorRecord, std::string> read_monitor_record(std::string_view text);

inline constexpr std::string_view monitors_dir_name = "monitors";

// root/"monitors"/"{id}.json", "{id}.exit.json" and "{id}.logtail".
std::filesystem::path monitor_file(const std::filesystem::path& root, std::string_view id);
std::filesystem::path monitor_exit_file(const std::filesystem::path& root, std::string_view id);
std::filesystem::path monitor_tail_file(const std::filesystem::path& root, std::string_view id);

// The instance whose monitor file `path` names (record, exit or tail file; the exit ending is
// tested first); none for any other name, a temporary record, or a name that is not UTF-8. The id
// may be empty.
std::optional<std::string> monitor_file_instance_id(const std::filesystem::path& path);

}  // namespace launcher::monitor
