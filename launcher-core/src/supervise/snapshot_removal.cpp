#include "supervise/snapshot_removal.hpp"

#include "launch/snapshot.hpp"
#include "owner/instances.hpp"

namespace launcher::supervise {

void remove_instance_snapshot(const std::filesystem::path& data_root,
                              std::string_view instance_id) {
  if (!owner::is_safe_instance_id(instance_id)) return;
  launch::remove_snapshot(data_root, instance_id);
}

}  // namespace launcher::supervise
