/*
 * Walks a tree breadth first, using `dirs` as both the queue and the result: the visitor's true
 * answers append directories that later iterations of the outer loop list.
 */
#include "selfupdate/tree_walk.hpp"

#include <fmt/format.h>

#include "selfupdate/durable_commit.hpp"

namespace launcher::selfupdate {
namespace fs = std::filesystem;

std::expected<std::vector<fs::path>, CoreError> walk_tree_level_by_level(
    const fs::path& root, std::string_view label, const TreeEntryVisitor& visit) {
  std::vector<fs::path> dirs{root};
  // An index is used and the path at 468 is copied because `push_back` can reallocate `dirs`
  // during the inner loop.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const fs::path dir = dirs[i];
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      return std::unexpected(CoreError::io(fmt::format(
          "{} read failed at {}: {}", label, dir.string(), system_error_text(ec.value()))));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An increment error stops the listing and is reported below as "entry failed".
      if (ec) break;
      auto descend = visit(*it);
      if (!descend) return std::unexpected(std::move(descend.error()));
      if (*descend) dirs.push_back(it->path());
    }
    if (ec) {
      return std::unexpected(
          CoreError::io(fmt::format("{} entry failed: {}", label, system_error_text(ec.value()))));
    }
  }
  return dirs;
}

}  // namespace launcher::selfupdate
