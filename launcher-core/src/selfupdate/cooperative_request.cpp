/*
 * Builds the single JSON line a self-update sends to ask a running owner to shut down, and decides
 * whether the owner's one-line reply accepts. Both sides take the protocol name from the owner's
 * shared constant, so a reply naming any other protocol is refused.
 */
#include "selfupdate/cooperative_request.hpp"

#include <nlohmann/json.hpp>

#include "owner/cooperative_shutdown.hpp"
#include "text/white_space.hpp"

namespace launcher::selfupdate {

std::string cooperative_request_line(std::uint32_t pid, std::string_view boot_identity,
                                     std::string_view nonce) {
  nlohmann::ordered_json line = {{"protocol", owner::cooperative_shutdown_protocol},
                                 {"pid", pid},
                                 {"boot_identity", boot_identity},
                                 {"nonce", nonce}};
  // Compact output (indent -1) with no ASCII escaping; invalid UTF-8 in the identity or nonce
  // becomes U+FFFD instead of throwing.
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool cooperative_reply_accepted(std::string_view line) {
  const auto reply =
      nlohmann::ordered_json::parse(text::trim_white_space_end(line), nullptr, false);
  // A parse failure yields a discarded value rather than an exception, so malformed replies and
  // non-objects are simply not accepted.
  if (reply.is_discarded() || !reply.is_object()) return false;
  const auto protocol = reply.find("protocol");
  const auto status = reply.find("status");
  return protocol != reply.end() && protocol->is_string() &&
         protocol->get_ref<const std::string&>() == owner::cooperative_shutdown_protocol &&
         status != reply.end() && status->is_string() &&
         status->get_ref<const std::string&>() == "accepted";
}

}  // namespace launcher::selfupdate
