/*
 * Reads and checks a launcher generation directory's receipt, seals its files read-only, and finds
 * the executable that starts it. validate_installed_generation is the entry for a bare path. It
 * confirms the directory exists, reads the receipt's version and optionally compares it, then
 * hands off to verify_generation. verify_generation rereads the receipt and checks it field by
 * field, finishing with a build identity recomputed from the files on disk. Receipt read failures
 * in read_receipt_version are Io errors and mismatches are verification mismatches of the
 * self-update operation. A missing directory or an unusable Linux entry is an invalid argument of
 * apply_self_update.
 */
#include "selfupdate/generation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "catalog/pipeline.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/tree_walk.hpp"

// Emits the codec's code for GenerationReceipt in this file once; the header's extern declaration
// keeps other files from instantiating it again.
LAUNCHER_CODEC_INSTANTIATE(launcher::selfupdate::GenerationReceipt);

namespace launcher::selfupdate {
namespace fs = std::filesystem;

namespace {

// Command name carried by the invalid-argument errors below.
constexpr std::string_view generation_command = "apply_self_update";
constexpr std::string_view update_operation = "self-update";

// Every mismatch is reported under the self-update operation with the artifact or check name, the
// expected text and the found text.
CoreError generation_mismatch(std::string artifact, std::string_view expected,
                              std::string_view found) {
  return CoreError::verification_mismatch(std::string(update_operation), std::move(artifact),
                                          std::string(expected), std::string(found));
}

}  // namespace

// The error texts carry the receipt's path so a failure points at the exact file.
std::expected<std::string, CoreError> read_receipt_version(const fs::path& generation) {
  const fs::path path = generation / receipt_file_name;
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    return std::unexpected(CoreError::io(fmt::format("installed receipt read failed at {}: {}",
                                                     path.string(), bytes.error().text())));
  }
  auto receipt = codec::from_text<GenerationReceipt>(*bytes);
  if (!receipt) {
    return std::unexpected(CoreError::io(fmt::format("installed receipt parse failed at {}: {}",
                                                     path.string(), receipt.error().text())));
  }
  return receipt->version;
}

// Stops at the first failing check; the inventory is recomputed only after every receipt field has
// matched.
std::expected<std::string, CoreError> verify_generation(const fs::path& generation,
                                                        catalog::OsName os, catalog::ArchName arch,
                                                        std::string_view expected_version,
                                                        std::string_view expected_identity) {
  const fs::path path = generation / receipt_file_name;
  auto bytes = read_self_update_document(path);
  if (!bytes) {
    // Any read failure is reported as "missing", whatever the underlying I/O error was.
    return std::unexpected(
        generation_mismatch(path.string(), "readable generation receipt", "missing"));
  }
  auto receipt = codec::from_text<GenerationReceipt>(*bytes);
  if (!receipt) {
    return std::unexpected(
        generation_mismatch(path.string(), "parseable generation receipt", "malformed"));
  }
  if (receipt->target != catalog::launcher_role) {
    return std::unexpected(
        generation_mismatch("generation receipt target", catalog::launcher_role, receipt->target));
  }
  // Both halves must match; a mismatch reports expected and found as "os/arch" pairs.
  if (receipt->os != catalog::os_word(os) || receipt->arch != catalog::arch_word(arch)) {
    return std::unexpected(
        generation_mismatch("generation receipt platform",
                            fmt::format("{}/{}", catalog::os_word(os), catalog::arch_word(arch)),
                            fmt::format("{}/{}", receipt->os, receipt->arch)));
  }
  if (receipt->version != expected_version) {
    return std::unexpected(
        generation_mismatch("generation receipt version", expected_version, receipt->version));
  }
  if (receipt->build_identity != expected_identity) {
    return std::unexpected(generation_mismatch("generation receipt build identity",
                                               expected_identity, receipt->build_identity));
  }
  // Recomputed from the generation's own files for the given OS, so a receipt that matches while
  // the files changed is still caught here.
  auto recomputed = recompute_build_identity(generation, os);
  if (!recomputed) return std::unexpected(recomputed.error());
  // Compared with nonce_matches rather than equality, against the expected identity; by this point
  // the receipt's identity already equals it.
  if (!nonce_matches(*recomputed, expected_identity)) {
    return std::unexpected(
        generation_mismatch("generation inventory identity", expected_identity, *recomputed));
  }
  // Equal to expected_version at this point, since the version check passed.
  return receipt->version;
}

std::expected<std::string, CoreError> validate_installed_generation(
    const std::string& generation, catalog::OsName os, catalog::ArchName arch,
    const std::optional<std::string>& expected_version, std::string_view expected_identity) {
  const fs::path dir(generation);
  std::error_code ec;
  // A failed status query also counts as not a directory and yields the missing-generation error.
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(generation_command),
        fmt::format("installed generation is missing at {}", generation)));
  }
  auto version = read_receipt_version(dir);
  // A read or parse failure is passed on as Io, not as a mismatch.
  if (!version) return version;
  // With expected "1.2.0" and a receipt saying "1.3.0", the mismatch names "<generation>/"
  // followed by the receipt file name as its artifact.
  if (expected_version && *expected_version != *version) {
    return std::unexpected(generation_mismatch(fmt::format("{}/{}", generation, receipt_file_name),
                                               *expected_version, *version));
  }
  // The version just read is passed as the expected one, so verify_generation's version check
  // compares the reread receipt with this first reading.
  return verify_generation(dir, os, arch, *version, expected_identity);
}

std::expected<void, CoreError> make_generation_read_only(const fs::path& root) {
  auto walked = walk_tree_level_by_level(
      root, "generation seal",
      [](const fs::directory_entry& entry) -> std::expected<bool, CoreError> {
        const fs::path& path = entry.path();
        std::error_code kind_ec;
        // Directories are left untouched and keep their write bits; a failed status query falls
        // through to stat, which then reports the error.
        if (fs::is_directory(path, kind_ec)) return true;
        struct stat status {};
        // stat and chmod follow symbolic links, so for a link it is the target's mode that is read
        // and changed.
        if (::stat(path.c_str(), &status) != 0) {
          return std::unexpected(CoreError::io(
              fmt::format("seal stat failed at {}: {}", path.string(), system_error_text(errno))));
        }
        // Keeps permission and special bits and clears every write bit: 0755 becomes 0555, 0644
        // becomes 0444, and 04755 becomes 04555.
        if (::chmod(path.c_str(), (status.st_mode & 07777) & ~mode_t{0222}) != 0) {
          return std::unexpected(CoreError::io(fmt::format(
              "seal permissions failed at {}: {}", path.string(), system_error_text(errno))));
        }
        return false;
      });
  // The first failing entry ends the seal; files already changed stay read-only.
  if (!walked) return std::unexpected(std::move(walked.error()));
  return {};
}

std::expected<fs::path, CoreError> generation_entry_point(const fs::path& generation,
                                                          catalog::OsName os) {
  // macOS and Windows paths are built from fixed names without checking they exist; only Linux
  // reads the directory.
  switch (os) {
    case catalog::OsName::macos:
      return generation / macos_bundle_name / macos_entry_in_bundle;
    case catalog::OsName::windows:
      return generation / windows_entry_name;
    case catalog::OsName::linux:
      break;
  }
  std::error_code ec;
  fs::directory_iterator it(generation, ec);
  if (ec) {
    return std::unexpected(CoreError::io(fmt::format(
        "generation read failed at {}: {}", generation.string(), system_error_text(ec.value()))));
  }
  std::vector<fs::path> kept;
  // A failed step ends the loop, and the error is checked once after it, so a partial listing is
  // never used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    // The extension must match exactly, so "x.appimage" is skipped. is_regular_file follows links,
    // so a link to a regular file counts, while a directory named "old.AppImage" does not.
    if (it->path().extension() == linux_entry_extension &&
        fs::is_regular_file(it->path(), kind_ec)) {
      kept.push_back(it->path());
    }
  }
  if (ec) {
    return std::unexpected(CoreError::io(
        fmt::format("generation entry read failed: {}", system_error_text(ec.value()))));
  }
  if (kept.empty()) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(generation_command),
        fmt::format("Linux generation has no outer AppImage at {}", generation.string())));
  }
  // Exactly one candidate is required: two matches fail rather than one being picked.
  if (kept.size() > 1) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(generation_command),
        fmt::format("Linux generation has {} outer AppImages, expected exactly one", kept.size())));
  }
  return kept.front();
}

}  // namespace launcher::selfupdate
