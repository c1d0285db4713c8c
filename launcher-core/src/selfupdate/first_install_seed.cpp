#include "selfupdate/first_install_seed.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/pointer.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {
namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;

namespace {

constexpr std::string_view linux_seed_dir_name = "generation";
constexpr std::string_view windows_seeds_dir_name = "generations";
constexpr std::string_view appimage_mount_prefix = ".mount_";

// Component-wise prefix.
bool seed_path_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// True when `inner` canonically lies inside `outer`; when either cannot be canonicalised the
// answer is `undecided`.
bool seed_canonically_inside(const fs::path& inner, const fs::path& outer, bool undecided) {
  std::error_code a;
  std::error_code b;
  const fs::path ci = fs::canonical(inner, a);
  const fs::path co = fs::canonical(outer, b);
  if (a || b) return undecided;
  return seed_path_inside(ci, co);
}

bool seed_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<std::pair<std::string, std::string>, CoreError> verify_seed_in_place(
    const fs::path& seed, OsName os, ArchName arch) {
  const fs::path receipt_path = seed / receipt_file_name;
  auto bytes = read_self_update_document(receipt_path);
  if (!bytes) {
    return std::unexpected(CoreError::verification_mismatch(
        "self-update", receipt_path.string(), "readable generation receipt", "missing"));
  }
  auto receipt = codec::from_text<GenerationReceipt>(*bytes);
  if (!receipt) {
    return std::unexpected(CoreError::verification_mismatch(
        "self-update", receipt_path.string(), "parseable generation receipt", "malformed"));
  }
  auto identity = recompute_build_identity(seed, os);
  if (!identity) return std::unexpected(identity.error());
  auto version = verify_generation(seed, os, arch, receipt->version, *identity);
  if (!version) return std::unexpected(version.error());
  return std::pair{*identity, *version};
}

std::expected<SeededGeneration, CoreError> record_seed(const SelfUpdateLayout& layout,
                                                       const fs::path& seed,
                                                       std::pair<std::string, std::string> found) {
  const GenerationSlot slot{text::utf8_lossy(seed.native()), found.first};
  if (auto written = write_pointer_phases(layout, slot, std::nullopt); !written) {
    return std::unexpected(written.error());
  }
  return SeededGeneration{std::move(found.first), std::move(found.second), seed};
}

}  // namespace

std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
    const SelfUpdateLayout& layout, OsName os, std::optional<ArchName> arch,
    const fs::path& executable) {
  auto pointer = read_pointer(layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (*pointer) return std::nullopt;
  const ArchName processor = arch.value_or(ArchName::x86_64);
  std::optional<fs::path> seed;
  switch (os) {
    case OsName::linux:
      seed = locate_linux_seed(executable);
      if (!seed) return std::nullopt;
      return install_linux_seed(layout, *seed, os, processor);
    case OsName::windows:
      seed = locate_windows_seed(executable);
      if (!seed) return std::nullopt;
      return install_windows_seed(layout, *seed, os, processor);
    case OsName::macos:
      break;
  }
  // The bundle's signed seed archive needs the launcher release verification, which this build
  // does not carry; a macOS executable finds no seed here.
  return std::nullopt;
}

std::optional<std::string> linux_seed_refusal(const fs::path& candidate, const fs::path& entry) {
  const uid_t self = ::geteuid();
  const gid_t group = ::getgid();
  for (const fs::path& path : {candidate, candidate / receipt_file_name, entry}) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return fmt::format("{} cannot be examined: {}", path.string(),
                         files::IoError::last_os_error().text());
    }
    if (S_ISLNK(status.st_mode)) return fmt::format("{} is a link", path.string());
    if (status.st_uid != self && status.st_uid != 0) {
      return fmt::format("{} belongs to another user", path.string());
    }
    if ((status.st_mode & S_IWOTH) != 0) {
      return fmt::format("{} is writable by others", path.string());
    }
    if ((status.st_mode & S_IWGRP) != 0 && status.st_gid != group) {
      return fmt::format("{} is writable by another group", path.string());
    }
  }
  return std::nullopt;
}

std::optional<fs::path> locate_linux_seed(const fs::path& executable) {
  const fs::path here = executable.parent_path();
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (here.has_parent_path() && here.parent_path() != here && fs::exists(here.parent_path(), ec)) {
    candidates.push_back(here.parent_path() / linux_seed_dir_name);
  }
  candidates.push_back(here / linux_seed_dir_name);
  for (const auto& candidate : candidates) {
    if (!seed_regular_file(candidate / receipt_file_name)) continue;
    auto entry = generation_entry_point(candidate, OsName::linux);
    if (!entry) continue;
    if (seed_canonically_inside(executable, candidate, false)) continue;
    if (auto refusal = linux_seed_refusal(candidate, *entry)) {
      spdlog::warn("first-install seed at {} ignored: {}", candidate.string(), *refusal);
      continue;
    }
    return candidate;
  }
  return std::nullopt;
}

std::expected<SeededGeneration, CoreError> install_linux_seed(const SelfUpdateLayout& layout,
                                                              const fs::path& seed, OsName os,
                                                              ArchName arch) {
  if (os != OsName::linux)
    return std::unexpected(invalid_arg("Linux seed install runs on Linux only"));
  auto found = verify_seed_in_place(seed, os, arch);
  if (!found) return std::unexpected(found.error());
  return record_seed(layout, seed, std::move(*found));
}

std::optional<fs::path> locate_windows_seed(const fs::path& executable) {
  const fs::path here = executable.parent_path();
  std::vector<fs::path> roots{here};
  std::error_code ec;
  if (here.has_parent_path() && here.parent_path() != here && fs::exists(here.parent_path(), ec)) {
    roots.push_back(here.parent_path());
  }
  for (const auto& root : roots) {
    const fs::path seeds = root / windows_seeds_dir_name;
    if (!fs::is_directory(fs::symlink_status(seeds, ec))) continue;
    std::vector<fs::path> kept;
    fs::directory_iterator it(seeds, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      const auto status = fs::symlink_status(it->path(), kind_ec);
      if (!kind_ec && fs::is_regular_file(status)) continue;
      kept.push_back(it->path());
    }
    if (kept.size() != 1) continue;
    const fs::path seed = kept.front();
    if (!fs::is_directory(fs::symlink_status(seed, ec))) continue;
    std::error_code a;
    std::error_code b;
    const fs::path cs = fs::canonical(seed, a);
    const fs::path cw = fs::canonical(seeds, b);
    if (a || b || !seed_path_inside(cs, cw)) continue;
    if (!seed_regular_file(seed / receipt_file_name) ||
        !seed_regular_file(seed / windows_entry_name)) {
      continue;
    }
    if (seed_canonically_inside(executable, seed, false)) continue;
    return seed;
  }
  return std::nullopt;
}

std::expected<std::pair<std::string, std::string>, CoreError> verify_windows_seed(
    const fs::path& seed, OsName os, ArchName arch) {
  if (os != OsName::windows) {
    return std::unexpected(invalid_arg("Windows seed install runs on Windows only"));
  }
  auto found = verify_seed_in_place(seed, os, arch);
  if (!found) return found;
  if (text::utf8_lossy(seed.filename().native()) != found->first) {
    return std::unexpected(CoreError::verification_mismatch(
        "self-update", seed.string(), "generation directory named for its build identity",
        "another name"));
  }
  return found;
}

std::expected<SeededGeneration, CoreError> install_windows_seed(const SelfUpdateLayout& layout,
                                                                const fs::path& seed, OsName os,
                                                                ArchName arch) {
  auto found = verify_windows_seed(seed, os, arch);
  if (!found) return std::unexpected(found.error());
  return record_seed(layout, seed, std::move(*found));
}

std::optional<std::string> mount_relative_path(const fs::path& executable) {
  auto it = executable.begin();
  if (it == executable.end() || *it != "/") return std::nullopt;
  if (++it == executable.end() || *it != "tmp") return std::nullopt;
  if (++it == executable.end() || !it->native().starts_with(appimage_mount_prefix)) {
    return std::nullopt;
  }
  fs::path rest;
  for (++it; it != executable.end(); ++it) rest /= *it;
  if (rest.empty()) return std::nullopt;
  return text::utf8_lossy(rest.native());
}

}  // namespace launcher::selfupdate
