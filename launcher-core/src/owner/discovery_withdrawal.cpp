/*
 * Removes the discovery file only after reading it back and finding this daemon's own auth token
 * and process id in it; any other outcome leaves the file where it stands.
 */
#include "owner/discovery_withdrawal.hpp"

#include <unistd.h>

#include "owner/document_text.hpp"

namespace launcher::owner {

void withdraw_discovery_if_ours(std::atomic<bool>& unpublished,
                                const std::filesystem::path& data_root, const IpcInfo& ours) {
  // The flag is set before the file is read, so a failed read or a mismatch still uses up the one
  // attempt.
  if (unpublished.exchange(true)) return;
  const auto path = data_root / discovery_file_name;
  auto text = read_document_text(path);
  if (!text) return;
  auto standing = codec::from_text<IpcInfo>(*text);
  if (!standing || standing->auth_token != ours.auth_token || standing->pid != ours.pid) return;
  (void)::unlink(path.c_str());
}

}  // namespace launcher::owner
