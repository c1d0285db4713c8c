/*
 * Names, writes, reads and sorts the supervision export of one operation. Writing checks the
 * schema and operation id, then hands the codec text to `commit_document_bytes` under the name
 * built from that id. Reading maps a missing file to no export, other read failures to `Io` with
 * the path, and any parse failure to one fixed text. Adoption queries each exported pid through
 * `ProcessOps` and sorts the game by whether the live identity still matches the exported one.
 */
#include "selfupdate/supervision_export.hpp"

#include <fmt/format.h>

#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/process_ops.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::SupervisionExport);

namespace launcher::selfupdate {

namespace {
constexpr std::string_view export_malformed = "supervision export is malformed";
}

std::string supervision_export_file_name(std::string_view operation_id) {
  return fmt::format("self-update-supervision.{}.json", operation_id);
}

std::expected<void, CoreError> write_supervision_export(const std::filesystem::path& data_root,
                                                        const SupervisionExport& exported) {
  // Checked first: an empty id would still format a name, "self-update-supervision..json", that no
  // real operation reads back.
  if (exported.schema != 1 || exported.operation_id.empty()) {
    return std::unexpected(invalid_arg(std::string(export_malformed)));
  }
  return commit_document_bytes(data_root / supervision_export_file_name(exported.operation_id),
                               codec::to_text(exported));
}

std::expected<std::optional<SupervisionExport>, CoreError> read_supervision_export(
    const std::filesystem::path& data_root, std::string_view operation_id) {
  const auto path = data_root / supervision_export_file_name(operation_id);
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    // A missing file is the normal answer for an operation that exported nothing, not an error.
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(CoreError::io(fmt::format("supervision export read failed at {}: {}",
                                                     path.string(), bytes.error().text())));
  }
  auto exported = codec::from_text<SupervisionExport>(*bytes);
  // The parser's own detail is dropped; every parse failure reports the same text.
  if (!exported) return std::unexpected(invalid_arg(std::string(export_malformed)));
  return std::optional<SupervisionExport>(std::move(*exported));
}

AdoptedSupervision adopt_supervision(const SupervisionExport& exported, const ProcessOps& ops) {
  AdoptedSupervision adopted;
  for (const auto& game : exported.children) {
    const bool survives =
        identity_matches(ops.query(game.pid),
                         ChildProcessIdentity{game.process_start_time_nanos, game.boot_identity});
    (survives ? adopted.surviving : adopted.lost).push_back(game);
  }
  return adopted;
}

}  // namespace launcher::selfupdate
