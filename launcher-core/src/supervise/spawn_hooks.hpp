// Observation hooks of a launch's spawn sequence. The daemon installs none; tests use them to see
// or interfere with a launch at fixed points.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace launcher::supervise {

struct SpawnProbe {
  std::string game;
  std::string channel;
  std::string version_digest;
  std::filesystem::path java_path;
  std::filesystem::path generation_dir;
  std::optional<std::filesystem::path> snapshot_dir;
  std::uint64_t generation = 0;
};

struct DescBarrierInfo {
  std::string game;
  std::string channel;
  std::string instance_id;
  std::vector<int> further_fds;
  std::vector<std::uint64_t> pipe_inodes;  // distinct inode numbers of the four pipe ends
};

using SpawnObserver = std::function<void(const SpawnProbe&)>;
// Answers whether the launch may go on.
using DescriptorBarrier = std::function<bool(const DescBarrierInfo&)>;

}  // namespace launcher::supervise
