/*
 * Places and records the first launcher generation from files shipped beside the executable, but
 * only when no generation pointer exists yet. Each platform has a locate step that returns none
 * when no usable seed is found, and an install step that verifies the seed and then writes the
 * pointer through record_seed. Linux and Windows seeds are verified where they lie. macOS seeds
 * come from a signed release manifest and an archive, which are extracted into staging, verified,
 * renamed under the generations directory and sealed.
 */
#include "selfupdate/first_install_seed.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/candidate.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/journal.hpp"
#include "selfupdate/payload_archive.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/staging.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {
namespace fs = std::filesystem;
using catalog::ArchName;
using catalog::OsName;

namespace {

constexpr std::string_view linux_seed_dir_name = "generation";
constexpr std::string_view windows_seeds_dir_name = "generations";
constexpr std::string_view appimage_mount_dir_prefix = ".mount_";
constexpr std::string_view bundle_contents_name = "Contents";
constexpr std::string_view bundle_resources_name = "Resources";
constexpr std::string_view seed_manifest_name = "initial-generation.manifest.json";
constexpr std::string_view seed_sidecar_name = "initial-generation.manifest.json.sig";
constexpr std::string_view seed_archive_name = "initial-generation.app.tar.gz";
constexpr std::string_view seed_archive_name_for_arch = "initial-generation-{}.app.tar.gz";
constexpr std::string_view seed_operation = "self-update";
constexpr std::string_view seed_archive_artifact = "initial-generation archive";

// Component-wise prefix.
bool seed_path_inside(const fs::path& inner, const fs::path& outer) {
  // Walks outer's components alongside inner's: "/a/b/c" lies inside "/a/b", but "/a/bc" does not,
  // because "bc" differs from "b". Equal paths count as inside.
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
  // Canonical forms resolve links and "..", so a path cannot appear to lie outside through an
  // alias.
  if (a || b) return undecided;
  return seed_path_inside(ci, co);
}

// Follows links; an error counts as not a regular file.
bool seed_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::expected<std::pair<std::string, std::string>, CoreError> verify_seed_in_place(
    const fs::path& seed, OsName os, ArchName arch) {
  const fs::path receipt_path = seed / receipt_file_name;
  // The receipt is read without following a link, and any read failure, not only absence, is
  // reported as "missing".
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
  // The identity is recomputed from the tree's own contents rather than taken from the receipt,
  // then checked together with the receipt's version.
  auto identity = recompute_build_identity(seed, os);
  if (!identity) return std::unexpected(identity.error());
  auto version = verify_generation(seed, os, arch, receipt->version, *identity);
  if (!version) return std::unexpected(version.error());
  return std::pair{*identity, *version};
}

CoreError seed_read_failure(std::string_view format, const fs::path& path,
                            const files::IoError& error) {
  return CoreError::io(fmt::format(fmt::runtime(format), path.string(), error.text()));
}

// The archive checked against the signed digest, extracted into the seed's own staging tree,
// verified there and renamed into place, then sealed.
std::expected<void, CoreError> place_macos_seed(const SelfUpdateLayout& layout,
                                                std::string_view archive,
                                                const catalog::LauncherPlatform& entry,
                                                std::string_view version, ArchName arch,
                                                const fs::path& generation) {
  const std::string& identity = *entry.build_identity;
  // Digest of the whole archive as read, compared with the signed entry's digest before any
  // extraction; a mismatch reports both values.
  const std::string found = sha256_hex(archive);
  if (!nonce_matches(found, entry.sha256)) {
    return std::unexpected(CoreError::verification_mismatch(
        std::string(seed_operation), std::string(seed_archive_artifact), entry.sha256, found));
  }
  auto members = extract_payload_archive(archive, OsName::macos);
  if (!members) return std::unexpected(std::move(members.error()));
  // Staging tree named "{identity}.d" under the self-update staging directory, so a retried
  // placement for one identity reuses one name.
  const fs::path tree = selfupdate_staging_dir(layout) / fmt::format("{}.d", identity);
  if (auto written = materialize_members(tree, *members); !written) {
    return std::unexpected(std::move(written.error()));
  }
  // The extracted member contents are dropped once they are on disk, before verification runs.
  members->clear();
  // Verifying in staging means a tree that fails never appears at the generation path.
  if (auto verified = verify_generation(tree, OsName::macos, arch, version, identity); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  const fs::path generations = layout.install_root / generations_dir_name;
  std::error_code ec;
  fs::create_directories(generations, ec);
  if (ec) {
    return std::unexpected(
        CoreError::io(fmt::format("generations dir create failed at {}: {}", generations.string(),
                                  system_error_text(ec.value()))));
  }
  // A failed rename leaves the staged tree where it is for the next start.
  if (::rename(tree.c_str(), generation.c_str()) != 0) {
    return std::unexpected(
        CoreError::io(fmt::format("seed generation placement failed at {}: {}", generation.string(),
                                  system_error_text(errno))));
  }
  // The generations directory is flushed so the rename survives a crash before the tree is made
  // read-only.
  if (auto synced = sync_dir(generations); !synced) return synced;
  return make_generation_read_only(generation);
}

std::expected<SeededGeneration, CoreError> record_seed(const SelfUpdateLayout& layout,
                                                       const fs::path& seed,
                                                       std::pair<std::string, std::string> found) {
  // The pointer slot stores the seed path as lossy UTF-8 alongside the build identity.
  const GenerationSlot slot{text::utf8_lossy(seed.native()), found.first};
  if (auto written = write_pointer_phases(layout, slot, std::nullopt); !written) {
    return std::unexpected(written.error());
  }
  return SeededGeneration{std::move(found.first), std::move(found.second), seed};
}

// The bundle's three seed files read whole, in this order, then installed.
std::expected<std::optional<SeededGeneration>, CoreError> seed_from_bundle(
    const SelfUpdateLayout& layout, std::optional<ArchName> arch, const fs::path& executable,
    const checker::PollAnchor& anchor, bool dev_mode, std::uint64_t now_unix) {
  auto paths = locate_macos_seed_for(executable, arch);
  // A bundle lacking any of the three files is simply no seed; once they are found, a failure to
  // read one is an error.
  if (!paths) return std::nullopt;
  auto manifest = read_signed_file(paths->manifest);
  if (!manifest) {
    return std::unexpected(seed_read_failure("seed manifest read failed at {}: {}", paths->manifest,
                                             manifest.error()));
  }
  auto sidecar = read_signed_file(paths->sidecar);
  if (!sidecar) {
    return std::unexpected(
        seed_read_failure("seed sidecar read failed at {}: {}", paths->sidecar, sidecar.error()));
  }
  auto archive = read_signed_file(paths->archive);
  if (!archive) {
    return std::unexpected(
        seed_read_failure("seed archive read failed at {}: {}", paths->archive, archive.error()));
  }
  // The channel comes from the seed manifest itself and is then passed to the release
  // verification.
  auto channel = seed_manifest_channel(*manifest);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return install_macos_seed(anchor, layout, *manifest, *sidecar, *archive, *channel, now_unix,
                            std::pair{OsName::macos, arch.value_or(ArchName::x86_64)}, dev_mode);
}

}  // namespace

std::expected<std::optional<SeededGeneration>, CoreError> seed_first_install(
    const SelfUpdateLayout& layout, OsName os, std::optional<ArchName> arch,
    const fs::path& executable, const checker::PollAnchor& anchor, bool dev_mode,
    std::uint64_t now_unix) {
  auto pointer = read_pointer(layout);
  if (!pointer) return std::unexpected(pointer.error());
  // An existing pointer ends seeding here, before any seed location is examined.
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
      return seed_from_bundle(layout, arch, executable, anchor, dev_mode, now_unix);
  }
  // Reached only for an OsName value that none of the cases handles.
  return std::nullopt;
}

std::optional<MacosSeedPaths> locate_macos_seed_for(const fs::path& executable,
                                                    std::optional<ArchName> arch) {
  // From ".../A.app/Contents/MacOS/launcher", two parent steps reach ".../A.app/Contents"; any
  // other layout gives none.
  const fs::path contents = executable.parent_path().parent_path();
  if (contents.filename() != bundle_contents_name) return std::nullopt;
  const fs::path resources = contents / bundle_resources_name;
  MacosSeedPaths paths{resources / seed_manifest_name, resources / seed_sidecar_name,
                       resources / seed_archive_name};
  if (arch) {
    fs::path specific = resources / fmt::format(fmt::runtime(seed_archive_name_for_arch),
                                                catalog::arch_word(*arch));
    // The processor's archive is used only when it exists as a regular file; otherwise the generic
    // name stays, and that file must then exist.
    if (seed_regular_file(specific)) paths.archive = std::move(specific);
  }
  // When the processor's archive was chosen, the generic archive is not required.
  if (!seed_regular_file(paths.manifest) || !seed_regular_file(paths.sidecar) ||
      !seed_regular_file(paths.archive)) {
    return std::nullopt;
  }
  return paths;
}

std::expected<std::string, CoreError> seed_manifest_channel(std::string_view manifest) {
  const auto value = nlohmann::ordered_json::parse(manifest, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return std::unexpected(invalid_arg("seed manifest does not parse; refusing"));
  }
  if (value.is_object()) {
    const auto channel = value.find("channel");
    // A missing, non-string or empty "channel", or a document that is not an object, all give the
    // same refusal.
    if (channel != value.end() && channel->is_string() &&
        !channel->get_ref<const std::string&>().empty()) {
      return channel->get<std::string>();
    }
  }
  return std::unexpected(invalid_arg("seed manifest names no channel; refusing"));
}

std::expected<SeededGeneration, CoreError> install_macos_seed(
    const checker::PollAnchor& anchor, const SelfUpdateLayout& layout, std::string_view manifest,
    std::string_view sidecar, std::string_view archive, std::string_view channel,
    std::uint64_t now_unix, std::optional<std::pair<OsName, ArchName>> platform, bool dev_mode) {
  // Without a platform the OS check is skipped and x86_64 is assumed.
  if (platform && platform->first != OsName::macos) {
    return std::unexpected(invalid_arg("macOS seed install runs on macOS only"));
  }
  const ArchName arch = platform ? platform->second : ArchName::x86_64;
  auto release = verify_launcher_release(manifest, sidecar, anchor, channel, OsName::macos, arch,
                                         now_unix, layout.data_root, dev_mode);
  if (!release) return std::unexpected(std::move(release.error()));
  const catalog::LauncherPlatform* entry = nullptr;
  // The first platform entry matching macOS and this processor is taken.
  for (const auto& candidate : release->platforms) {
    if (candidate.os == OsName::macos && candidate.arch == arch) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) {
    return std::unexpected(invalid_arg("embedded seed manifest covers no macOS platform entry"));
  }
  // The build identity names the generation directory, so an entry without one cannot be placed.
  if (!entry->build_identity) {
    return std::unexpected(invalid_arg("embedded seed platform entry carries no build identity"));
  }
  const std::string& identity = *entry->build_identity;
  const fs::path generation = layout.generation_dir(identity);
  std::error_code ec;
  // An error querying the path counts as "not a directory" and leads to a fresh placement.
  if (fs::is_directory(generation, ec)) {
    // Placed by an earlier start that did not get as far as the pointer.
    auto verified = verify_generation(generation, OsName::macos, arch, release->version, identity);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The existing tree is flushed again because the earlier start may have stopped before its
    // data reached the disk.
    if (auto synced = sync_tree(generation); !synced) return std::unexpected(synced.error());
  } else if (auto placed =
                 place_macos_seed(layout, archive, *entry, release->version, arch, generation);
             !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return record_seed(layout, generation, {identity, release->version});
}

std::optional<std::string> linux_seed_refusal(const fs::path& candidate, const fs::path& entry) {
  // Ownership is compared with the effective user; group writability is compared with the real
  // group.
  const uid_t self = ::geteuid();
  const gid_t group = ::getgid();
  for (const fs::path& path : {candidate, candidate / receipt_file_name, entry}) {
    struct stat status {};
    // lstat inspects each path itself, so a link is reported rather than followed; the first
    // failing path's reason is returned.
    if (::lstat(path.c_str(), &status) != 0) {
      return fmt::format("{} cannot be examined: {}", path.string(),
                         files::IoError::last_os_error().text());
    }
    if (S_ISLNK(status.st_mode)) return fmt::format("{} is a link", path.string());
    // Root-owned files are accepted as well as the process's own.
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

std::optional<fs::path> locate_linux_seed(const fs::path& executable, RefusedSeedReport report) {
  const fs::path here = executable.parent_path();
  std::vector<fs::path> candidates;
  std::error_code ec;
  // Comparing the parent with the directory itself excludes "/", whose parent is itself. For
  // example, "/opt/app/bin/launcher" tries "/opt/app/generation" and then
  // "/opt/app/bin/generation".
  if (here.has_parent_path() && here.parent_path() != here && fs::exists(here.parent_path(), ec)) {
    candidates.push_back(here.parent_path() / linux_seed_dir_name);
  }
  candidates.push_back(here / linux_seed_dir_name);
  for (const auto& candidate : candidates) {
    // The receipt test follows links; linux_seed_refusal later rejects links with lstat.
    if (!seed_regular_file(candidate / receipt_file_name)) continue;
    auto entry = generation_entry_point(candidate, OsName::linux);
    if (!entry) continue;
    // A candidate holding the running executable is skipped; if either path cannot be
    // canonicalised, the candidate is not skipped.
    if (seed_canonically_inside(executable, candidate, false)) continue;
    if (auto refusal = linux_seed_refusal(candidate, *entry)) {
      // Quiet callers still pass over refused candidates; they only skip the log line.
      if (report == RefusedSeedReport::warn) {
        spdlog::warn("first-install seed at {} ignored: {}", candidate.string(), *refusal);
      }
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
  // Unlike Linux, the executable's own directory is tried before its parent.
  std::vector<fs::path> roots{here};
  std::error_code ec;
  if (here.has_parent_path() && here.parent_path() != here && fs::exists(here.parent_path(), ec)) {
    roots.push_back(here.parent_path());
  }
  for (const auto& root : roots) {
    const fs::path seeds = root / windows_seeds_dir_name;
    // "generations" must itself be a directory, not a link to one.
    if (!fs::is_directory(fs::symlink_status(seeds, ec))) continue;
    std::vector<fs::path> kept;
    fs::directory_iterator it(seeds, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // An iteration error stops the listing, and the entries gathered so far are judged.
      if (ec) break;
      std::error_code kind_ec;
      const auto status = fs::symlink_status(it->path(), kind_ec);
      // Regular files are ignored; every other entry, including links and unreadable entries, is
      // kept. One directory plus a text file qualifies, while two directories skip this root.
      if (!kind_ec && fs::is_regular_file(status)) continue;
      kept.push_back(it->path());
    }
    if (kept.size() != 1) continue;
    const fs::path seed = kept.front();
    // The sole kept entry must be a real directory, not a link.
    if (!fs::is_directory(fs::symlink_status(seed, ec))) continue;
    std::error_code a;
    std::error_code b;
    const fs::path cs = fs::canonical(seed, a);
    const fs::path cw = fs::canonical(seeds, b);
    // The seed must canonically stay inside "generations"; any canonicalisation error skips this
    // root.
    if (a || b || !seed_path_inside(cs, cw)) continue;
    if (!seed_regular_file(seed / receipt_file_name) ||
        !seed_regular_file(seed / windows_entry_name)) {
      continue;
    }
    // As on Linux, a seed containing the running executable is not used.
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
  // The directory's name must equal the recomputed build identity, compared as lossy UTF-8.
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
  // On an absolute POSIX path, iteration yields "/" first, then "tmp", then the mount directory:
  // "/tmp/.mount_x/usr/bin/app" gives "usr/bin/app".
  if (it == executable.end() || *it != "/") return std::nullopt;
  if (++it == executable.end() || *it != "tmp") return std::nullopt;
  if (++it == executable.end() || !it->native().starts_with(appimage_mount_dir_prefix)) {
    return std::nullopt;
  }
  fs::path rest;
  for (++it; it != executable.end(); ++it) rest /= *it;
  // "/tmp/.mount_x" alone has nothing after the mount point and gives none.
  if (rest.empty()) return std::nullopt;
  return text::utf8_lossy(rest.native());
}

}  // namespace launcher::selfupdate
