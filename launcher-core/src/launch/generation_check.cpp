/*
 * Checks a generation directory against the launch bundle before it is used: the entry point must
 * match the contract, every listed artifact must have its recorded size and SHA-256, the tree must
 * hold only listed regular files, and no JAR's manifest Class-Path may name anything unlisted.
 * `verify_generation_files` runs these in that order and stops at the first refusal, sharing one
 * authorized-name set between the tree walk and the Class-Path checks. Manifest parsing goes to
 * `jar_class_path_entries`, hashing to `stream_digest`, and zip reading to libzip.
 */
#include "launch/generation_check.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <zip.h>

#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/utf8.hpp"
#include "files/io_error.hpp"
#include "launch/file_digest_stream.hpp"
#include "launch/jar_manifest.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::launch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view jar_manifest_entry = "META-INF/MANIFEST.MF";
constexpr std::size_t jar_manifest_chunk_bytes = 65'536;

CoreError generation_mismatch(std::string_view operation_id, std::string artifact,
                              std::string_view expected, std::string found) {
  return CoreError::verification_mismatch(std::string(operation_id), std::move(artifact),
                                          std::string(expected), std::move(found));
}

// Turns a filesystem error code back into the IoError text, so directory-iterator failures read
// like the lstat ones.
std::string unreadable_text(const std::error_code& error) {
  return fmt::format("unreadable: {}", files::IoError::from_errno(error.value()).text());
}

// ASCII case-insensitive suffix test: "core.JAR" and "a.jar" pass, while "jar" (shorter than the
// suffix) and "a.jar.bak" do not.
bool names_jar_file(std::string_view name) {
  constexpr std::string_view suffix = ".jar";
  if (name.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = name[name.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::expected<void, CoreError> verify_listed_artifact(const fs::path& generation_dir,
                                                      const ArtifactEntry& artifact,
                                                      std::string_view operation_id) {
  // The expected label and the found text share one "size=N/sha256=H" shape, so a mismatch message
  // shows both sides in the same form.
  const std::string expected = fmt::format("size={}/sha256={}", artifact.size, artifact.sha256);
  auto refuse = [&](std::string found) {
    return std::unexpected(
        generation_mismatch(operation_id, artifact.name, expected, std::move(found)));
  };
  const fs::path path = generation_dir / artifact.name;
  struct stat status {};
  // lstat, not stat: a symlink at the artifact's path is seen as a link and refused by the
  // regular-file test below rather than followed.
  if (::lstat(path.c_str(), &status) != 0) {
    return refuse(fmt::format("unreadable: {}", files::IoError::last_os_error().text()));
  }
  if (!S_ISREG(status.st_mode)) return refuse("not a plain regular file");
  auto fd = open_for_reading(path);
  if (!fd) return refuse(fmt::format("unreadable: {}", fd.error().text()));
  // Hashed as it streams: the same answer as reading the file whole, in constant memory.
  auto digest = stream_digest(fd->get());
  // No sink is passed, so a failed stream here always carries a read error.
  if (!digest) return refuse(fmt::format("unreadable: {}", digest.error().read->text()));
  if (digest->size != artifact.size || digest->sha256 != artifact.sha256) {
    return refuse(fmt::format("size={}/sha256={}", digest->size, digest->sha256));
  }
  return {};
}

struct ZipCloser {
  // zip_discard releases the archive without writing anything back, which fits a read-only open.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The manifest entry's bytes; none when the JAR has no usable one; an error when it cannot be
// decompressed.
std::expected<std::optional<std::string>, bool> read_jar_manifest_entry(zip_t* archive) {
  // Raw-encoding lookup: the entry name is matched as stored bytes, with no character-set
  // conversion.
  const zip_int64_t index =
      zip_name_locate(archive, std::string(jar_manifest_entry).c_str(), ZIP_FL_ENC_RAW);
  // A missing entry, or one that cannot be opened below, counts as no manifest; only a read
  // failing partway through the entry is an error.
  if (index < 0) return std::optional<std::string>();
  std::unique_ptr<zip_file_t, ZipFileCloser> entry(
      zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!entry) return std::optional<std::string>();
  std::string text;
  // The entry is collected in 64 KiB reads until zip_fread returns zero.
  std::vector<char> chunk(jar_manifest_chunk_bytes);
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), chunk.data(), chunk.size());
    if (n < 0) return std::unexpected(false);
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace

std::expected<void, CoreError> verify_generation_files(const VerifiedLaunchBundle& bundle,
                                                       const ClientContract& contract,
                                                       const fs::path& generation_dir,
                                                       std::string_view operation_id) {
  // Compared before any file is touched, so a disagreeing entry point is refused even for an
  // otherwise intact generation.
  if (bundle.main_class != contract.main_class) {
    return std::unexpected(CoreError::conflict(fmt::format(
        "manifest entry point '{}' disagrees with the client contract '{}'; refusing launch",
        bundle.main_class, contract.main_class)));
  }
  for (const auto& artifact : bundle.artifacts) {
    if (auto ok = verify_listed_artifact(generation_dir, artifact, operation_id); !ok) return ok;
  }
  // Built only after every listed artifact passed; duplicate listed names collapse into one entry.
  AuthorizedSet authorized;
  for (const auto& artifact : bundle.artifacts) authorized.insert(artifact.name);
  if (auto ok = verify_closed_world(generation_dir, authorized, operation_id); !ok) return ok;
  // Iterates the unordered set, so when several JARs have bad Class-Paths, which one is reported
  // is unspecified. Only names ending in ".jar" in any case are opened as archives.
  for (const auto& name : authorized) {
    if (!names_jar_file(name)) continue;
    if (auto ok = verify_jar_class_path(generation_dir, name, authorized, operation_id); !ok) {
      return ok;
    }
  }
  return {};
}

std::expected<void, CoreError> verify_closed_world(const fs::path& generation_dir,
                                                   const AuthorizedSet& authorized,
                                                   std::string_view operation_id) {
  constexpr std::string_view listed_label = "listed authorized artifact";
  constexpr std::string_view readable_label = "readable generation";
  // (directory, its path relative to the generation with "/" separators, empty for the root)
  std::vector<std::pair<fs::path, std::string>> stack{{generation_dir, std::string()}};
  std::size_t accepted = 0;
  // Depth-first walk with an explicit stack; each popped directory carries its relative prefix, so
  // a file in "lib" is named "lib/a.jar".
  while (!stack.empty()) {
    auto [dir, rel_dir] = std::move(stack.back());
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error) {
      return std::unexpected(
          generation_mismatch(operation_id, dir.string(), readable_label, unreadable_text(error)));
    }
    // increment with an error code reports a failure through `error` instead of throwing; the
    // check after this loop turns it into a refusal for the directory.
    for (; it != fs::directory_iterator(); it.increment(error)) {
      const std::string file_name = it->path().filename().native();
      // Names are compared as raw bytes: a lossy or separator-folded form could make an unlisted
      // file pass for a listed one. Only the message shows the lossy form.
      std::string rel = rel_dir.empty() ? file_name : rel_dir + "/" + file_name;
      const std::string shown = text::utf8_lossy(rel);
      struct stat status {};
      // lstat again so links are classified as links; subdirectories are pushed for later and
      // never count toward the file limit.
      if (::lstat(it->path().c_str(), &status) != 0) {
        return std::unexpected(generation_mismatch(
            operation_id, shown, listed_label,
            fmt::format("unreadable: {}", files::IoError::last_os_error().text())));
      }
      if (S_ISDIR(status.st_mode)) {
        stack.emplace_back(it->path(), std::move(rel));
      } else if (S_ISREG(status.st_mode)) {
        // The bound is checked before the name: with the limit of 10,000, the 10,001st regular
        // file is refused as over the bound even if it is listed, because `accepted` is already
        // 10,000 at that point.
        if (accepted + 1 > generation_file_limit) {
          return std::unexpected(generation_mismatch(operation_id, shown,
                                                     "generation within the file-count bound",
                                                     "generation exceeds the file-count bound"));
        }
        // When called from `verify_generation_files`, a listed name missing from disk was already
        // refused by the artifact check, so this only has to catch extras.
        if (!authorized.contains(rel)) {
          return std::unexpected(generation_mismatch(
              operation_id, shown, "authorized inventory entry", "unlisted file in generation"));
        }
        ++accepted;
      } else if (S_ISLNK(status.st_mode)) {
        return std::unexpected(
            generation_mismatch(operation_id, shown, listed_label, "symlink in generation"));
      } else {
        return std::unexpected(
            generation_mismatch(operation_id, shown, listed_label, "not a plain regular file"));
      }
    }
    if (error) {
      return std::unexpected(generation_mismatch(
          operation_id, dir.string(), readable_label,
          fmt::format("unreadable entry: {}", files::IoError::from_errno(error.value()).text())));
    }
  }
  return {};
}

std::expected<void, CoreError> verify_jar_class_path(const fs::path& generation_dir,
                                                     std::string_view jar_name,
                                                     const AuthorizedSet& authorized,
                                                     std::string_view operation_id) {
  auto refuse = [&](std::string_view expected, std::string found) {
    return std::unexpected(
        generation_mismatch(operation_id, std::string(jar_name), expected, std::move(found)));
  };
  auto fd = open_for_reading(generation_dir / jar_name);
  if (!fd)
    return refuse("readable authorized jar", fmt::format("unreadable: {}", fd.error().text()));
  int zip_error = 0;
  // zip_fdopen takes over the descriptor only when it succeeds; on failure `fd` still owns it and
  // closes it, which is why release waits until after the null check.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd->get(), ZIP_RDONLY, &zip_error));
  if (!archive) return refuse("parseable jar", "not a zip archive");
  fd->release();  // the archive closes it now
  auto manifest = read_jar_manifest_entry(archive.get());
  // A decompression failure and invalid UTF-8 get the same refusal; a valid manifest goes on to
  // Class-Path parsing, and an absent one passes.
  if (!manifest || (*manifest && !codec::is_valid_utf8(**manifest))) {
    return refuse("readable jar manifest", "manifest is not UTF-8 text");
  }
  if (!*manifest) return {};
  auto entries = jar_class_path_entries(**manifest);
  // The only error jar_class_path_entries can return is a continuation line before any header.
  if (!entries) return refuse("well-formed jar manifest", "continuation before any header");
  for (const auto& entry : *entries) {
    // Exact byte match against the set: "./lib.jar" or "Lib.jar" is unlisted even when "lib.jar"
    // is authorized.
    if (!authorized.contains(entry)) {
      return refuse("Class-Path entries confined to authorized artifacts",
                    fmt::format("unlisted Class-Path entry '{}'", entry));
    }
  }
  return {};
}

}  // namespace launcher::launch
