/*
 * Builds and caches the service's install, runtime and development runtime stores and its game
 * supervision, gates development commands, and decides which channels are offered. Each cached
 * slot sits behind its own mutex and is rebuilt only when its root differs from the cached one;
 * callers get a copy of the cached optional store, or a share of the supervision. The supervision
 * takes its stores from the store accessors while holding its own slot lock, which gives the
 * supervision-before-install-store lock order. `make_daemon_service` builds the setup through the
 * chained rvalue `with_` calls.
 */
#include "service/default_core_service.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <system_error>

#include "build_info/descriptor.hpp"
#include "files/lexical_path.hpp"
#include "platform/home_dir.hpp"
#include "runtime/dev_runtime_cache.hpp"
#include "service/install_tree.hpp"

namespace launcher::service {

namespace {

constexpr std::string_view beta_channel = "beta";

// Paths compared component by component, as written.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return files::LexicalPath::parse(a.native()) == files::LexicalPath::parse(b.native());
}

bool holds_regular_file(const std::filesystem::path& path) {
  // `stat` follows symbolic links, so a link to a regular file counts; a missing path or a
  // directory gives false.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

CoreServiceSetup CoreServiceSetup::with_state_and_dir(owner::SharedOwnerState state,
                                                      std::filesystem::path data_dir,
                                                      bool dev_mode) {
  CoreServiceSetup setup;
  setup.state = std::move(state);
  setup.data_dir = std::move(data_dir);
  setup.dev_mode = dev_mode;
  return setup;
}

// Rvalue-qualified, so these setters chain only on a temporary, as `make_daemon_service` does;
// each moves the whole setup on.
CoreServiceSetup CoreServiceSetup::with_install_root(std::filesystem::path root) && {
  install_root = std::move(root);
  return std::move(*this);
}

CoreServiceSetup CoreServiceSetup::with_runtime_root(std::filesystem::path root) && {
  runtime_root = std::move(root);
  return std::move(*this);
}

CoreServiceSetup CoreServiceSetup::with_fetch_config(net::FetchConfig config) && {
  fetch = std::move(config);
  return std::move(*this);
}

CoreServiceSetup CoreServiceSetup::with_handoff_timings(
    const selfupdate::HandoffTimings& timings) && {
  handoff = timings;
  return std::move(*this);
}

DefaultCoreService::DefaultCoreService(CoreServiceSetup setup) : setup_(std::move(setup)) {}

std::optional<install::InstallStore> DefaultCoreService::install_store() {
  if (!setup_.install_root) return std::nullopt;
  std::lock_guard lock(install_store_slot_mutex_);
  // The store is built once per root; the return copies the cached optional out while the lock is
  // held.
  if (!install_store_slot_ || !same_path(install_store_slot_->root(), *setup_.install_root)) {
    install_store_slot_.emplace(*setup_.install_root);
  }
  return install_store_slot_;
}

std::optional<runtime::RuntimeStore> DefaultCoreService::runtime_store() {
  if (!setup_.runtime_root) return std::nullopt;
  std::lock_guard lock(runtime_store_slot_mutex_);
  if (!runtime_store_slot_ || !same_path(runtime_store_slot_->root(), *setup_.runtime_root)) {
    runtime_store_slot_.emplace(*setup_.runtime_root);
  }
  return runtime_store_slot_;
}

std::optional<runtime::RuntimeStore> DefaultCoreService::dev_runtime_store() {
  if (!setup_.data_dir) return std::nullopt;
  // The root is recomputed from the data directory on every call and then compared with the cached
  // store's root.
  const std::filesystem::path root = runtime::dev_runtime_cache_root(*setup_.data_dir);
  std::lock_guard lock(dev_runtime_store_slot_mutex_);
  if (!dev_runtime_store_slot_ || !same_path(dev_runtime_store_slot_->root(), root)) {
    dev_runtime_store_slot_.emplace(root);
  }
  return dev_runtime_store_slot_;
}

std::expected<std::shared_ptr<supervise::Supervision>, CoreError>
DefaultCoreService::supervision() {
  // Both checks run before the lock is taken, so a missing configuration never builds a
  // supervision.
  if (!setup_.data_dir) return std::unexpected(CoreError::io("data dir not configured"));
  if (!setup_.state) return std::unexpected(CoreError::io("owner state not configured"));
  std::lock_guard lock(supervision_slot_mutex_);
  // Marks a supervision built by this call; only then is the adopted-instance watch started.
  bool fresh = false;
  if (!supervision_slot_ || !same_path(supervision_slot_->data_dir(), *setup_.data_dir)) {
    auto made =
        std::make_shared<supervise::Supervision>(*setup_.data_dir, setup_.state, setup_.dev_mode);
    made->set_stable_run_window(supervision_stable_run_window);
    // Only the default data directory sets the client home to the user's home directory; a custom
    // data directory leaves it unset.
    if (build_info::is_default_data_dir(*setup_.data_dir))
      made->set_client_home(platform::home_dir());
    supervision_slot_ = std::move(made);
    fresh = true;
  }
  // The stores are attached again on every call, not only when the supervision is built; the
  // runtime store gets a new shared copy each time.
  if (auto store = install_store()) supervision_slot_->set_install_store(std::move(*store));
  if (auto store = runtime_store()) {
    supervision_slot_->set_runtime_store(
        std::make_shared<runtime::RuntimeStore>(std::move(*store)));
  }
  if (fresh) {
    // A failed watch keeps the supervision; later calls reuse it without watching again.
    if (auto watched = supervision_slot_->watch_adopted(); !watched) {
      return std::unexpected(watched.error());
    }
  }
  return supervision_slot_;
}

void DefaultCoreService::start_supervision() {
  if (auto made = supervision(); !made) {
    spdlog::warn("game supervision unavailable: {}", made.error().message());
  }
}

std::expected<DevGate, CoreError> DefaultCoreService::pass_dev_gate(
    std::string_view command) const {
  // Outside development mode the refusal carries the command name and the fixed
  // `dev_refusal_reason`.
  if (setup_.dev_mode) return DevGate{};
  return std::unexpected(
      CoreError::dev_command_refused(std::string(command), std::string(dev_refusal_reason)));
}

std::expected<void, CoreError> DefaultCoreService::check_dev(std::string_view command) const {
  // `check_dev` is `pass_dev_gate` with the pass dropped, so both refuse in the same way.
  if (auto pass = pass_dev_gate(command); !pass) return std::unexpected(pass.error());
  return {};
}

void DefaultCoreService::set_handoff_control(std::shared_ptr<owner::HandoffControl> control) {
  std::lock_guard lock(handoff_mutex_);
  handoff_control_ = std::move(control);
}

std::shared_ptr<owner::HandoffControl> DefaultCoreService::handoff_control() const {
  std::lock_guard lock(handoff_mutex_);
  return handoff_control_;
}

DaemonService make_daemon_service(const DaemonServiceSetup& setup) {
  auto service = std::make_shared<DefaultCoreService>(
      CoreServiceSetup::with_state_and_dir(setup.state, setup.data_root, setup.dev_mode)
          .with_install_root(setup.install_root)
          .with_runtime_root(setup.runtime_root)
          .with_fetch_config(setup.fetch)
          .with_handoff_timings(setup.handoff));
  // The same object fills both shares, so the command set and the daemon controls work on one
  // state and keep each other alive.
  return DaemonService{service, service};
}

void DefaultCoreService::note_accepted_operation(const std::string& operation_id) {
  install_ops_.note_accepted(operation_id);
}

std::optional<std::filesystem::path> DefaultCoreService::effective_install_root() const {
  // A configured install root wins; otherwise, for data directory /d, the root is /d/installs.
  if (setup_.install_root) return setup_.install_root;
  if (setup_.data_dir) return *setup_.data_dir / install_dir_name;
  return std::nullopt;
}

bool DefaultCoreService::offers_target(const std::string& game, const std::string& channel) const {
  // Any channel other than "beta" is offered at once, and in development mode so is "beta".
  if (channel != beta_channel || setup_.dev_mode) return true;
  // A regular file named "beta-access" in the data directory grants beta; a directory of that name
  // does not.
  if (setup_.data_dir && holds_regular_file(*setup_.data_dir / beta_access_file_name)) return true;
  const auto root = effective_install_root();
  // With neither an install root nor a data directory, beta is not offered.
  if (!root) return false;
  // Otherwise beta depends on installed versions: for game "g" and root /d/installs, the versions
  // directory under /d/installs/g/beta must have entries.
  return has_entries(*root / game / beta_channel / versions_dir_name);
}

}  // namespace launcher::service
