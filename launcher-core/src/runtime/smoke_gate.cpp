// The smoke gate: a committed runtime counts as sealed only once its `java -version` names the
// descriptor's version. A runtime that fails is torn down unless something protects it.

#include <fmt/format.h>

#include <cctype>

#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "install/document.hpp"
#include "runtime/java_banner.hpp"
#include "runtime/output_line.hpp"
#include "runtime/store_shared.hpp"

namespace launcher::runtime {

namespace {

// A GA build prints `version "17"` (or "17.1"): its missing fields are zeros, so it is compared as
// 17.0.0. Only here: the descriptor's own version must still be complete.
std::string completed_banner_version(std::string_view version) {
  std::size_t fields = 1;
  for (const char c : version) {
    if (c == '.') {
      ++fields;
    } else if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
      return std::string(version);
    }
  }
  const bool digits_around_dots = !version.empty() && version.front() != '.' &&
                                  version.back() != '.' &&
                                  version.find("..") == std::string_view::npos;
  std::string out(version);
  if (!digits_around_dots || fields > 2) return out;
  for (; fields < 3; ++fields) out += ".0";
  return out;
}

// Removes the record first (and flushes the root), so a stop in between leaves a directory without
// a record, which the next acquisition clears, never a record without its directory. When the
// record cannot be removed the directory stays too. Failures are not reported.
void tear_down(const files::CapDir& root_dir, std::string_view digest) {
  auto removed = files::remove_file(root_dir, completion_file_name(digest));
  if (!removed && removed.error().kind() != files::IoErrorKind::NotFound) return;
  (void)files::sync_self(root_dir);
  (void)files::remove_child(root_dir, digest);
}

}  // namespace

std::expected<RuntimeResolution, CoreError> RuntimeStore::finish_pending_smoke(
    const RuntimeRequest& request, const RuntimeOpts& opts, const ProtectionGate& gate,
    RuntimeCompletion record, RuntimeResolution resolution, const files::CapDir& root_dir) const {
  const std::string& digest = request.descriptor.sha256;
  const std::string& version = request.descriptor.version;

  auto refuse_or_tear_down = [&](CoreError failure) -> std::unexpected<CoreError> {
    auto permit = gate.admit_removal(digest, action_smoke_teardown);
    if (!permit) return std::unexpected(std::move(permit.error()));
    tear_down(root_dir, digest);
    return std::unexpected(std::move(failure));
  };

  auto banner = shared_->smoke(resolution.java_path);
  if (!banner) return refuse_or_tear_down(std::move(banner.error()));
  const auto announced = parse_java_banner_version(*banner);
  if (!announced || !runtime_versions_equal(completed_banner_version(*announced), version)) {
    return refuse_or_tear_down(CoreError::verification_mismatch(
        opts.operation_id, runtime_artifact(digest),
        fmt::format("java -version banner matching {}", version), first_output_line(*banner)));
  }

  RuntimeCompletion sealed = std::move(record);
  sealed.schema = completion_schema;
  sealed.smoke_passed = true;
  if (auto committed = install::commit_document_via(*shared_->fs, completion_path(digest),
                                                    write_completion(sealed));
      !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  emit(RuntimeEvent{RuntimeEvent::Kind::SmokePassed, digest});
  return resolution;
}

}  // namespace launcher::runtime
