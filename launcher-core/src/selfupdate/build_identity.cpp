/*
 * Computes a launcher build's identity hash, either from file contents already in memory or by
 * walking an installed generation on disk, and supplies small digest-check helpers. Both routes
 * reduce each file to a relative path, a size and a SHA-256 hex digest, then hand the list to
 * identity_of_digests, which orders it by path bytes and hashes one line per file.
 * recompute_build_identity picks the walk root and any excluded receipt through
 * inventory_selection, collects regular files with collect_generation_files, and then digests each
 * one, opening it without following links. Each step stops at its first failure and returns it.
 */
#include "selfupdate/build_identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/constant_time.hpp"
#include "crypto/sha256.hpp"
#include "files/unique_fd.hpp"
#include "launch/file_digest_stream.hpp"
#include "selfupdate/durable_commit.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {
namespace fs = std::filesystem;

namespace {

// The command name carried by every invalid-argument refusal raised in this file.
constexpr std::string_view identity_command = "apply_self_update";

// One file of the inventory as the identity sees it.
struct DigestedEntry {
  std::string relative_path;
  std::uint64_t size = 0;
  std::string sha256;
};

// Sorting indices instead of the entries leaves the input untouched and lets ties fall back to
// input position. Each entry then adds "path\0size\0hex\n" to one outer SHA-256; for example "a/b"
// with 3 bytes and digest H adds "a/b", NUL, "3", NUL, H and a line feed. The size is written as
// decimal text.
std::string identity_of_digests(const std::vector<DigestedEntry>& entries) {
  // Stable by path bytes (unsigned, a prefix first): equal paths keep their given order.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto& x = entries[a].relative_path;
    const auto& y = entries[b].relative_path;
    // A path that is a prefix of another sorts first, so "a" comes before "a/b".
    const bool less =
        std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(), [](char l, char r) {
          // Comparing as unsigned char puts bytes 0x80 and above (UTF-8 lead bytes) after ASCII
          // whether or not char is signed on the platform.
          return static_cast<unsigned char>(l) < static_cast<unsigned char>(r);
        });
    if (less) return true;
    // Equal paths are ordered by their index, which keeps the comparator a strict weak ordering
    // and makes the result stable although std::sort itself is not.
    return x == y && a < b;
  });
  crypto::Sha256 outer;
  // Built with an explicit length of 1 because a view made from the literal alone would measure up
  // to the NUL and be empty.
  const std::string_view zero("\0", 1);
  for (std::size_t index : order) {
    const DigestedEntry& entry = entries[index];
    outer.update(entry.relative_path);
    outer.update(zero);
    outer.update(std::to_string(entry.size));
    outer.update(zero);
    outer.update(entry.sha256);
    outer.update("\n");
  }
  return outer.finish_hex();
}

// Never through a link: the walk refused links, and one put in a file's place since must not
// be followed.
std::expected<launch::StreamDigest, files::IoError> digest_generation_file(const fs::path& path) {
  int raw = -1;
  do {
    // The open is retried while a signal interrupts it (EINTR). O_NOFOLLOW makes it fail when the
    // final path component is a link, and O_CLOEXEC keeps the descriptor out of child processes.
    raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(files::IoError::last_os_error());
  const files::UniqueFd fd(raw);
  auto digest = launch::stream_digest(fd.get());
  if (!digest) {
    // No sink is given, so only a read can end the stream early.
    return std::unexpected(digest.error().read.value_or(
        files::IoError(files::IoErrorKind::Other, "generation file digest ended early")));
  }
  return std::move(*digest);
}

}  // namespace

// Takes the entries by value so that each path can be moved out. Size and digest come from the
// bytes in memory, and hashing goes through the same identity_of_digests as the disk walk, so both
// routes give the same identity for the same files.
std::string canonical_build_identity(std::vector<InventoryEntry> entries) {
  std::vector<DigestedEntry> digested;
  digested.reserve(entries.size());
  for (auto& entry : entries) {
    digested.push_back(
        {std::move(entry.relative_path), entry.bytes.size(), crypto::sha256_hex(entry.bytes)});
  }
  return identity_of_digests(digested);
}

std::expected<InventorySelection, CoreError> inventory_selection(const fs::path& generation,
                                                                 catalog::OsName os) {
  // On macOS only the app bundle inside the generation is walked. A missing bundle, or one that is
  // not a directory, is refused.
  if (os == catalog::OsName::macos) {
    fs::path bundle = generation / macos_bundle_name;
    std::error_code ec;
    // With an error_code, is_directory returns false on a failed status read, so that failure is
    // refused like a missing bundle.
    if (!fs::is_directory(bundle, ec)) {
      return std::unexpected(CoreError::invalid_argument(
          std::string(identity_command), fmt::format("macOS generation is missing {} at {}",
                                                     macos_bundle_name, generation.string())));
    }
    return InventorySelection{std::move(bundle), std::nullopt};
  }
  // Elsewhere the whole generation is walked, but the receipt file directly at its top is left out
  // of the identity.
  return InventorySelection{generation, generation / receipt_file_name};
}

// Callers pass the same path as root and dir. Recursion keeps root fixed, so every relative path
// is measured from the top of the walk.
std::expected<void, CoreError> collect_generation_files(
    const fs::path& root, const fs::path& dir, const std::optional<fs::path>& excluded,
    std::vector<std::pair<std::string, fs::path>>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected(CoreError::io(fmt::format("generation read failed at {}: {}",
                                                     dir.string(), system_error_text(ec.value()))));
  }
  // increment(ec) reports an iteration error through ec instead of throwing. The loop then breaks,
  // and the check after it turns that error into a failure.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    // symlink_status describes a link itself and not its target. That is what lets a link be
    // refused here instead of being entered as a directory or read as a file.
    const auto status = it->symlink_status(ec);
    if (ec) {
      return std::unexpected(
          CoreError::io(fmt::format("generation file type read failed at {}: {}", entry.string(),
                                    system_error_text(ec.value()))));
    }
    if (fs::is_directory(status)) {
      // Subdirectories are walked depth first, and a failure anywhere below is passed up
      // unchanged.
      if (auto walked = collect_generation_files(root, entry, excluded, out); !walked) {
        return walked;
      }
    } else if (fs::is_regular_file(status)) {
      // Paths are compared as normalized text only, so just the one excluded path is skipped and a
      // file of the same name deeper down is still listed.
      if (excluded && entry.lexically_normal() == excluded->lexically_normal()) continue;
      const fs::path relative = entry.lexically_relative(root);
      // An empty relative path, or one that starts with "..", means the entry does not lie below
      // the root.
      if (relative.empty() || *relative.begin() == "..") {
        return std::unexpected(
            CoreError::io(fmt::format("generation path escapes its root: {} is not below {}",
                                      entry.string(), root.string())));
      }
      // The relative path is stored with "/" separators on every platform and with invalid UTF-8
      // replaced, which gives the same identity text on every system. The absolute path is kept
      // for reading the file later.
      out.emplace_back(text::utf8_lossy(relative.generic_string()), entry);
    } else if (fs::is_symlink(status)) {
      return std::unexpected(CoreError::invalid_argument(
          std::string(identity_command),
          fmt::format("generation contains a link at {}", entry.string())));
    }
  }
  // Tells an iteration failure apart from the normal end of the directory.
  if (ec) {
    return std::unexpected(CoreError::io(fmt::format("generation entry read failed at {}: {}",
                                                     dir.string(), system_error_text(ec.value()))));
  }
  return {};
}

std::expected<std::string, CoreError> recompute_build_identity(const fs::path& generation,
                                                               catalog::OsName os) {
  auto selection = inventory_selection(generation, os);
  if (!selection) return std::unexpected(selection.error());
  std::vector<std::pair<std::string, fs::path>> files;
  if (auto walked =
          collect_generation_files(selection->root, selection->root, selection->excluded, files);
      !walked) {
    return std::unexpected(walked.error());
  }
  // An empty inventory is refused instead of being hashed into an identity of no files.
  if (files.empty()) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(identity_command),
        fmt::format("generation inventory is empty at {}", generation.string())));
  }
  std::vector<DigestedEntry> entries;
  entries.reserve(files.size());
  for (auto& [relative, absolute] : files) {
    // Files are read one at a time after the walk has finished. A file that has been replaced by a
    // link since then fails to open.
    auto digest = digest_generation_file(absolute);
    if (!digest) {
      return std::unexpected(CoreError::io(fmt::format("generation file read failed at {}: {}",
                                                       absolute.string(), digest.error().text())));
    }
    // The size comes from the digest stream, so it is the count of bytes actually read and hashed.
    entries.push_back({std::move(relative), digest->size, std::move(digest->sha256)});
  }
  return identity_of_digests(entries);
}

std::string sha256_hex(std::string_view bytes) {
  return crypto::sha256_hex(bytes);
}

bool is_lower_hex_digest(std::string_view text) {
  // Exactly 64 characters, the length of a SHA-256 hex digest, each 0–9 or a–f. Uppercase letters
  // fail.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Fields are checked in the order given, and the name of the first failing one is returned.
std::optional<std::string_view> first_non_digest(NamedTexts fields) {
  for (const auto& [name, value] : fields) {
    if (!is_lower_hex_digest(*value)) return name;
  }
  return std::nullopt;
}

std::optional<std::string_view> first_empty(NamedTexts fields) {
  for (const auto& [name, value] : fields) {
    if (value->empty()) return name;
  }
  return std::nullopt;
}

// Delegates to the constant-time comparison, which candidate.cpp also uses to compare build
// identities.
bool nonce_matches(std::string_view a, std::string_view b) {
  return crypto::equal_constant_time(a, b);
}

}  // namespace launcher::selfupdate
