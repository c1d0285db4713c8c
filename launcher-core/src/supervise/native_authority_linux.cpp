#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "files/unique_fd.hpp"
#include "supervise/native_authority.hpp"

namespace launcher::supervise {
namespace {

const files::UniqueFd* held_pidfd(const BoundTarget& target) {
  return static_cast<const files::UniqueFd*>(target.handle.get());
}

}  // namespace

BindResult NativeAuthority::bind(std::uint32_t pid) {
  // The kernel sets close-on-exec on every pidfd.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd < 0) {
    const int error = errno;
    if (error == ESRCH) return NoSuchProcess{};
    return fmt::format("pidfd_open failed: {}", std::strerror(error));
  }
  auto handle = std::make_shared<const files::UniqueFd>(static_cast<int>(fd));
  return BoundTarget{pid, false, std::static_pointer_cast<const void>(handle)};
}

bool NativeAuthority::verify_leader(const BoundTarget& target,
                                    const platform::ProcessIdentity& expected) {
  // The pidfd is already held: if the identity matches now, the pidfd names that very process,
  // since a process id is reused only after its process is gone.
  if (!held_pidfd(target)) return false;
  auto now = platform::current_process_identity(target.pid);
  return now && *now == expected;
}

bool NativeAuthority::verify_member(const BoundTarget&, std::uint32_t) {
  return false;
}

bool NativeAuthority::signal(const BoundTarget& target, bool escalate) {
  const auto* fd = held_pidfd(target);
  if (!fd || !fd->valid()) return false;
  const int sig = escalate ? SIGKILL : SIGTERM;
  return ::syscall(SYS_pidfd_send_signal, fd->get(), sig, nullptr, 0u) == 0;
}

std::vector<std::uint32_t> NativeAuthority::group_members(std::uint32_t) {
  return {};
}

}  // namespace launcher::supervise
