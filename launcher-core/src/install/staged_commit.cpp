#include "install/staged_commit.hpp"

#include "install/install_fs.hpp"
#include "install/io_err.hpp"
#include "install/staging_tree.hpp"
#include "install/store.hpp"

namespace launcher::install {

std::expected<void, CoreError> commit_staged_file(const InstallStore& store,
                                                  const files::CapDir& staging,
                                                  std::string_view temp_name,
                                                  std::string_view final_name) {
  auto& fs = store.fs();
  if (auto synced = fs.sync_staged(staging, temp_name); !synced) {
    return std::unexpected(io_err("staged file sync failed", synced.error()));
  }
  if (auto placed = fs.place_staged(staging, temp_name, staging, final_name); !placed) {
    return std::unexpected(io_err("staged file commit failed", placed.error()));
  }
  return {};
}

}  // namespace launcher::install
