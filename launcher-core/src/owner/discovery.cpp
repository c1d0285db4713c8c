/*
 * Creates the IPC auth token, renders IpcInfo for display with the token hidden, and publishes and
 * removes the discovery file. Publishing stages the pretty-printed info with mode 0600 beside the
 * target, refuses a symlink at the target, replaces the target with the staged copy and sets its
 * mode again.
 */
#include "owner/discovery.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/durable_file.hpp"
#include "owner/handshake.hpp"

namespace launcher::owner {
namespace {

constexpr mode_t discovery_mode = 0600;
constexpr std::string_view temporary_stem = ".tmp";
constexpr std::string_view redaction = "<redacted>";

}  // namespace

std::expected<std::string, CoreError> make_auth_token() {
  // The token is two simple UUIDs joined together; a failure in either one is returned as is.
  auto first = simple_uuid();
  if (!first) return first;
  auto second = simple_uuid();
  if (!second) return second;
  return *first + *second;
}

std::string redacted(const IpcInfo& info) {
  IpcInfo shown = info;
  shown.auth_token = redaction;
  return codec::to_text(shown);
}

std::expected<void, CoreError> publish_discovery_file(const std::filesystem::path& data_root,
                                                      const IpcInfo& info) {
  const auto target = data_root / discovery_file_name;
  const auto text = codec::to_pretty(info);
  auto temporary = files::stage_temporary(
      data_root, std::string(discovery_file_name) + std::string(temporary_stem), text,
      discovery_mode);
  if (!temporary) return std::unexpected(temporary.error());
  struct stat st {};
  // A symlink at the target is refused, and the staged copy is removed so it is not left behind.
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    (void)::unlink(temporary->c_str());
    return std::unexpected(
        CoreError::io(fmt::format("symlink rejected for security at {}", target.string())));
  }
  if (auto replaced = files::replace_with(*temporary, target); !replaced) return replaced;
  // The mode is applied again to the final path.
  if (::chmod(target.c_str(), discovery_mode) != 0) {
    return std::unexpected(CoreError::from_errno(errno));
  }
  return {};
}

void unpublish_discovery_once(std::atomic<bool>& unpublished,
                              const std::filesystem::path& data_root) {
  // Only the first caller unlinks; a failed unlink is ignored, for example when the file is
  // already gone.
  if (unpublished.exchange(true)) return;
  (void)::unlink((data_root / discovery_file_name).c_str());
}

}  // namespace launcher::owner
