/*
 * Refuses every bind with the fixed macOS text. With no bound target possible, every verification,
 * signal and member listing answers false or empty.
 */
#include "supervise/native_authority.hpp"

namespace launcher::supervise {

BindResult NativeAuthority::bind(std::uint32_t) {
  return std::string(native_bind_refusal_macos);
}

bool NativeAuthority::verify_leader(const BoundTarget&, const platform::ProcessIdentity&) {
  return false;
}

bool NativeAuthority::verify_member(const BoundTarget&, std::uint32_t) {
  return false;
}

bool NativeAuthority::signal(const BoundTarget&, bool) {
  return false;
}

std::vector<std::uint32_t> NativeAuthority::group_members(std::uint32_t) {
  return {};
}

}  // namespace launcher::supervise
