#include "window_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "files/unique_fd.hpp"

namespace launcher::app {

namespace {

constexpr const char* entry_symbol = "ostrel_launcher_window_role";

CoreError module_error(const std::filesystem::path& path, std::string_view why) {
  return CoreError::io(fmt::format("window module {}: {}", path.string(), why));
}

}  // namespace

std::expected<WindowModuleEntry, CoreError> load_window_module() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        CoreError::io("window module: the running executable has no path: " + ec.message()));
  }
  const std::filesystem::path path = executable.parent_path() / window_module_name;
  // Opened without following a link and checked on the open descriptor; the loader then maps
  // that same file through the descriptor's own path, so a file swapped in between is never
  // what runs.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    return std::unexpected(
        module_error(path, errno == ELOOP ? "a link, not a regular file" : std::strerror(errno)));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(module_error(path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(module_error(path, "not a regular file"));
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd.get());
  // Never closed: the window libraries keep threads and exit handlers of their own until the
  // process ends.
  void* module = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return std::unexpected(module_error(path, ::dlerror()));
  void* entry = ::dlsym(module, entry_symbol);
  if (!entry) return std::unexpected(module_error(path, ::dlerror()));
  return reinterpret_cast<WindowModuleEntry>(entry);
}

int run_window_module(const StartupValues& startup) {
  auto entry = load_window_module();
  if (!entry) print_startup_error(entry.error());
  return (*entry)(startup);
}

}  // namespace launcher::app
