#include "launch/instance_record.hpp"

namespace launcher::launch {

std::expected<void, CoreError> write_instance_record(const std::filesystem::path&,
                                                     const owner::InstanceRecord&) {
  return std::unexpected(CoreError::io("instance record writing not built yet"));
}

}  // namespace launcher::launch
