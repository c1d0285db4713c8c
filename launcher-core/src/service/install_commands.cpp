// "install_update", "verify_files" and "cancel_operation". The install engine is not part of this
// build; the registry of install operations is, so a cancel answers from it.

#include "catalog/now_unix.hpp"
#include "service/default_core_service.hpp"

namespace launcher::service {

namespace {

constexpr std::string_view install_engine = "install-engine";

std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(catalog::now_unix());
}

}  // namespace

Result<api::InstallUpdateResponse> DefaultCoreService::install_update(
    const api::InstallUpdateRequest& request) {
  // An admitted install leaves no pending entry behind when it never runs.
  if (request.operation_id) install_ops_.remove_unclaimed(*request.operation_id);
  return std::unexpected(
      CoreError::not_implemented("install_update", std::string(install_engine),
                                 "installing games is not available in this build"));
}

Result<api::VerifyFilesResponse> DefaultCoreService::verify_files(const api::VerifyFilesRequest&) {
  return std::unexpected(
      CoreError::not_implemented("verify_files", std::string(install_engine),
                                 "verifying installed files is not available in this build"));
}

Result<api::CancelOperationResponse> DefaultCoreService::cancel_operation(
    const api::CancelOperationRequest& request) {
  const auto store = install_store();
  return install_ops_.cancel(request.operation_id, now_seconds(), store ? &*store : nullptr);
}

}  // namespace launcher::service
