#include "runtime/store.hpp"

#include "install/install_fs.hpp"
#include "runtime/store_shared.hpp"

namespace launcher::runtime {

namespace {

std::expected<std::string, CoreError> smoke_not_built(const std::filesystem::path&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "java-runtime-store",
                                                    "the java smoke test is not built yet"));
}

}  // namespace

RuntimeStore::RuntimeStore(std::filesystem::path root) : root_(std::move(root)) {
  auto shared = std::make_shared<Shared>();
  shared->fs = std::make_shared<install::RealInstallFs>();
  shared->smoke = smoke_not_built;
  shared->locks = std::make_shared<DigestLockTable>();
  shared_ = std::move(shared);
}

RuntimeStore RuntimeStore::with_fs(std::shared_ptr<install::InstallFs> fs) const {
  auto shared = std::make_shared<Shared>(*shared_);
  shared->fs = std::move(fs);
  return RuntimeStore(root_, std::move(shared));
}

RuntimeStore RuntimeStore::with_smoke(SmokeHook smoke) const {
  auto shared = std::make_shared<Shared>(*shared_);
  shared->smoke = std::move(smoke);
  return RuntimeStore(root_, std::move(shared));
}

RuntimeStore RuntimeStore::with_events(EventSink events) const {
  auto shared = std::make_shared<Shared>(*shared_);
  shared->events = std::move(events);
  return RuntimeStore(root_, std::move(shared));
}

RuntimeStore RuntimeStore::with_sync_hook(SyncHook hook) const {
  auto shared = std::make_shared<Shared>(*shared_);
  shared->sync_hook = std::move(hook);
  return RuntimeStore(root_, std::move(shared));
}

RuntimeStore RuntimeStore::with_timings(RuntimeStoreTimings timings) const {
  auto shared = std::make_shared<Shared>(*shared_);
  shared->timings = timings;
  return RuntimeStore(root_, std::move(shared));
}

std::filesystem::path RuntimeStore::completion_path(std::string_view digest) const {
  return root_ / completion_file_name(digest);
}

void RuntimeStore::emit(const RuntimeEvent& event) const {
  if (shared_->events) shared_->events(event);
}

std::shared_ptr<std::timed_mutex> RuntimeStore::lock_for_digest(const std::string& digest) const {
  return shared_->locks->lock_for(digest);
}

}  // namespace launcher::runtime
