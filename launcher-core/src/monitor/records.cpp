/*
 * Binds the three monitor documents to the codec's record machinery, which does the JSON work. It
 * also derives every monitor file path, and the reverse from a file name back to an id, from one
 * directory name and three endings. The key strings in the traits are what lands in files that a
 * later daemon reads back, so renaming a key changes the stable format while renaming a member
 * does not.
 */
#include "monitor/records.hpp"

#include "codec/codec.hpp"
#include "codec/utf8.hpp"
#include "owner/instances.hpp"

namespace launcher::codec {

template <>
struct RecordTraits<monitor::MonitorSpec> {
  using R = monitor::MonitorSpec;
  static constexpr std::string_view name = "MonitorSpec";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("log_dir", &R::log_dir),
      field("tail_path", &R::tail_path),
      field("exit_path", &R::exit_path),
      field("monitor_path", &R::monitor_path),
      field("out_fd", &R::out_fd),
      field("err_fd", &R::err_fd),
  };
};

template <>
struct RecordTraits<monitor::MonitorRecord> {
  using R = monitor::MonitorRecord;
  static constexpr std::string_view name = "MonitorRecord";
  static constexpr auto fields = std::tuple{
      field("monitor_pid", &R::monitor_pid),
      field<owner::StartNanosCodec>("monitor_start_nanos", &R::monitor_start_nanos),
      field("monitor_boot_id", &R::monitor_boot_id),
  };
};

template <>
struct RecordTraits<monitor::MonitorExit> {
  using R = monitor::MonitorExit;
  static constexpr std::string_view name = "MonitorExit";
  static constexpr auto fields = std::tuple{
      field("instance_id", &R::instance_id),
      field("done", &R::done),
  };
};

}  // namespace launcher::codec

namespace launcher::monitor {
namespace {

// Shared by both readers: the codec's error object is flattened to its text, so callers never see
// the codec's error type.
template <class T>
std::expected<T, std::string> read_monitor_document(std::string_view text) {
  auto value = codec::from_text<T>(text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// The length test keeps substr in range; a name equal to the suffix gives an empty id, so ".json"
// yields "".
std::optional<std::string> strip_suffix(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return std::string(name.substr(0, name.size() - suffix.size()));
}

}  // namespace

std::string encode_monitor_spec(const MonitorSpec& spec) {
  return codec::to_text(spec);
}
std::string encode_monitor_record(const MonitorRecord& record) {
  return codec::to_text(record);
}
std::string encode_monitor_exit(const MonitorExit& exit) {
  return codec::to_text(exit);
}

std::expected<MonitorSpec, std::string> read_monitor_spec(std::string_view text) {
  return read_monitor_document<MonitorSpec>(text);
}

std::expected<MonitorRecord, std::string> read_monitor_record(std::string_view text) {
  return read_monitor_document<MonitorRecord>(text);
}

// Example: root /data and id a1 give /data/monitors/a1.json; the id is joined as given, with no
// checks.
std::filesystem::path monitor_file(const std::filesystem::path& root, std::string_view id) {
  return root / monitors_dir_name / (std::string(id) + ".json");
}

std::filesystem::path monitor_exit_file(const std::filesystem::path& root, std::string_view id) {
  return root / monitors_dir_name / (std::string(id) + ".exit.json");
}

std::filesystem::path monitor_tail_file(const std::filesystem::path& root, std::string_view id) {
  return root / monitors_dir_name / (std::string(id) + ".logtail");
}

std::optional<std::string> monitor_file_instance_id(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // A name that is not valid UTF-8 is refused before any ending is tested, so a returned id is
  // always valid UTF-8.
  if (name.empty() || !codec::is_valid_utf8(name)) return std::nullopt;
  // The exit ending must be tried first because it also ends in ".json": otherwise "a1.exit.json"
  // would give "a1.exit" instead of "a1".
  if (auto id = strip_suffix(name, ".exit.json")) return id;
  if (auto id = strip_suffix(name, ".json")) return id;
  return strip_suffix(name, ".logtail");
}

}  // namespace launcher::monitor
