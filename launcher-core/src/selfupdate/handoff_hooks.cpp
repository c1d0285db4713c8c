/*
 * Builds the pre-election hooks' epoch once, from the data root's discovery document; any read or
 * parse failure leaves none.
 */
#include "selfupdate/handoff_hooks.hpp"

#include "owner/discovery.hpp"
#include "selfupdate/document_read.hpp"

namespace launcher::selfupdate {

DiscoveryProofHooks::DiscoveryProofHooks(const std::filesystem::path& data_root) {
  auto bytes = read_self_update_document(data_root / owner::discovery_file_name);
  if (!bytes) return;
  if (auto info = codec::from_text<owner::IpcInfo>(*bytes)) epoch_ = info->epoch;
}

}  // namespace launcher::selfupdate
