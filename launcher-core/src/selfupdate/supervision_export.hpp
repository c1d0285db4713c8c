// The supervision export, "self-update-supervision.{operation}.json" in the data root: the game
// processes the outgoing owner supervises at the moment of a handoff, which the new generation's
// owner reads and takes over while each is still the exported process. Synchronous; callers hold
// the data root's owner lock. Any thread.
//
// Stable: the file name, the keys in writing order and the error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error.hpp"
#include "selfupdate/supervised_game.hpp"

namespace launcher::selfupdate {

class ProcessOps;

struct SupervisionExport {
  std::uint32_t schema = 1;
  std::string operation_id;
  std::vector<SupervisedGameProcess> children;  // in the owner's order

  friend bool operator==(const SupervisionExport&, const SupervisionExport&) = default;
};

// "self-update-supervision.{operation}.json".
std::string supervision_export_file_name(std::string_view operation_id);

// Refuses schema other than 1 or an empty operation id with "supervision export is malformed"
// (nothing written); commits durably under the export's own operation id.
std::expected<void, CoreError> write_supervision_export(const std::filesystem::path& data_root,
                                                        const SupervisionExport& exported);
// None when the operation has no export; "supervision export is malformed" when it does not
// parse; `Io` for other read failures.
std::expected<std::optional<SupervisionExport>, CoreError> read_supervision_export(
    const std::filesystem::path& data_root, std::string_view operation_id);

// The exported games whose process is still the exported one, and the others, each in export
// order.
struct AdoptedSupervision {
  std::vector<SupervisedGameProcess> surviving;
  std::vector<SupervisedGameProcess> lost;
};
// Only queries identities; never fails.
AdoptedSupervision adopt_supervision(const SupervisionExport& exported, const ProcessOps& ops);

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::SupervisionExport> {
  using R = selfupdate::SupervisionExport;
  static constexpr std::string_view name = "SupervisionExport";
  static constexpr auto fields = std::tuple{
      field("schema", &R::schema),
      field("operation_id", &R::operation_id),
      field("children", &R::children),
  };
};

}  // namespace launcher::codec

LAUNCHER_CODEC_EXTERN(launcher::selfupdate::SupervisionExport);
