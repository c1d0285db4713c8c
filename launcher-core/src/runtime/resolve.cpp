#include "install/artifact_fetch.hpp"
#include "runtime/store.hpp"
#include "runtime/store_shared.hpp"

namespace launcher::runtime {

namespace {

std::unexpected<CoreError> resolution_not_built() {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "java-runtime-store",
                                                    "resolving a Java runtime is not built yet"));
}

}  // namespace

std::expected<files::CapDir, CoreError> admit_cache_root(const std::filesystem::path&) {
  return resolution_not_built();
}

std::expected<RuntimeResolution, CoreError> RuntimeStore::resolve_raw(const RuntimeRequest& request,
                                                                      const install::ArtifactFetch&,
                                                                      const RuntimeOpts&,
                                                                      const ProtectionGate&) const {
  if (auto checked = check_request(request); !checked) return std::unexpected(checked.error());
  return resolution_not_built();
}

std::expected<std::optional<std::pair<RuntimeCompletion, RuntimeResolution>>, CoreError>
RuntimeStore::revalidate(const RuntimeRequest&, const files::CapDir&) const {
  return resolution_not_built();
}

std::expected<RuntimeResolution, CoreError> RuntimeStore::finish_pending_smoke(
    const RuntimeRequest&, const RuntimeOpts&, const ProtectionGate&, RuntimeCompletion,
    RuntimeResolution, const files::CapDir&) const {
  return resolution_not_built();
}

std::expected<RuntimeResolution, CoreError> RuntimeStore::acquire(const RuntimeRequest&,
                                                                  const install::ArtifactFetch&,
                                                                  const RuntimeOpts&,
                                                                  const ProtectionGate&,
                                                                  const files::CapDir&) const {
  return resolution_not_built();
}

std::expected<DigestFileLock, CoreError> RuntimeStore::acquire_digest_file_lock(
    const files::CapDir&, std::string_view, const RuntimeOpts&) const {
  return resolution_not_built();
}

}  // namespace launcher::runtime
