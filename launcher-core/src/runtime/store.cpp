/*
 * Builds runtime store handles and their copies. The constructor fills one `Shared` with the real
 * file operations, the real smoke runner and a fresh lock table. Each `with_` method copies that
 * `Shared`, replaces one part through `changed` and returns a store on the same root. Parts held
 * by shared pointer still point to the same objects, so copies keep one lock table.
 */
#include "runtime/store.hpp"

#include "install/install_fs.hpp"
#include "runtime/store_shared.hpp"
#include "runtime/version_run.hpp"

namespace launcher::runtime {

RuntimeStore::RuntimeStore(std::filesystem::path root) : root_(std::move(root)) {
  auto shared = std::make_shared<Shared>();
  shared->fs = std::make_shared<install::RealInstallFs>();
  shared->smoke = real_java_smoke;
  shared->locks = std::make_shared<DigestLockTable>();
  shared_ = std::move(shared);
}

RuntimeStore RuntimeStore::changed(const std::function<void(Shared&)>& change) const {
  // Only the `Shared` value is copied. The `fs` and `locks` pointers in the copy refer to the same
  // objects, and this store is left unchanged.
  auto shared = std::make_shared<Shared>(*shared_);
  change(*shared);
  return RuntimeStore(root_, std::move(shared));
}

RuntimeStore RuntimeStore::with_fs(std::shared_ptr<install::InstallFs> fs) const {
  return changed([&](Shared& s) { s.fs = std::move(fs); });
}

RuntimeStore RuntimeStore::with_smoke(SmokeHook smoke) const {
  return changed([&](Shared& s) { s.smoke = std::move(smoke); });
}

RuntimeStore RuntimeStore::with_events(EventSink events) const {
  return changed([&](Shared& s) { s.events = std::move(events); });
}

RuntimeStore RuntimeStore::with_sync_hook(SyncHook hook) const {
  return changed([&](Shared& s) { s.sync_hook = std::move(hook); });
}

RuntimeStore RuntimeStore::with_timings(RuntimeStoreTimings timings) const {
  return changed([&](Shared& s) { s.timings = timings; });
}

std::filesystem::path RuntimeStore::completion_path(std::string_view digest) const {
  return root_ / completion_file_name(digest);
}

void RuntimeStore::emit(const RuntimeEvent& event) const {
  if (shared_->events) shared_->events(event);
}

// Every copy that shares this lock table gets the same mutex for the same digest.
std::shared_ptr<std::timed_mutex> RuntimeStore::lock_for_digest(const std::string& digest) const {
  return shared_->locks->lock_for(digest);
}

}  // namespace launcher::runtime
