#include "runtime/extract.hpp"

namespace launcher::runtime {

std::expected<void, CoreError> extract_archive(const files::CapDir&, std::string_view,
                                               const std::atomic<bool>&, const SyncHook&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "extraction"));
}

std::expected<void, CoreError> extract_zip(const files::CapDir&, std::string_view,
                                           const std::atomic<bool>&, const SyncHook&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "extraction"));
}

std::expected<void, CoreError> validate_member_name(std::string_view) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "names"));
}

std::expected<void, CoreError> check_member_limits(const MemberInfo&, std::uint64_t,
                                                   std::uint64_t&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "limits"));
}

std::expected<void, CoreError> finish_member(int, std::string_view, std::uint32_t,
                                             const SyncHook&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "finish"));
}

}  // namespace launcher::runtime
