/*
 * Reads, writes and updates the migration receipt kept in a held receipt directory. load_receipt
 * opens the directory and file without creating them, reads at most one byte past the size limit,
 * and turns anything missing, oversized or unparsable into the empty receipt. store_receipt writes
 * the whole document to a new temporary sibling with a unique name, flushes and closes it, then
 * moves it over the receipt name, removing the temporary on any failure. persist_attempt_receipt
 * joins the two under one process-wide mutex, so concurrent recordings in this process each see
 * the other's entry.
 */
#include "migration/receipt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "catalog/now_unix.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/cap_dir_files.hpp"
#include "files/write_whole.hpp"
#include "migration/bounded_read.hpp"
#include "migration/own_dir.hpp"
#include "migration/sources.hpp"
#include "platform/full_flush.hpp"
#include "text/utf8_lossy.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::migration::StagedCopy);
LAUNCHER_CODEC_INSTANTIATE(launcher::migration::MigrationReceiptEntry);
LAUNCHER_CODEC_INSTANTIATE(launcher::migration::MigrationReceiptFile);

namespace launcher::migration {
namespace {

// Each creation refused with AlreadyExists uses up one try and one sequence number; any other
// refusal ends the store at once.
constexpr int receipt_temp_tries = 32;

// Numbers the temporary names of this process's stores.
std::atomic<std::uint64_t> RECEIPT_TMP_SEQ{0};

// Held over each recording's load, insert and store, so two recordings at once keep both entries.
std::mutex& receipt_record_mutex() {
  // A function-local static is built on first use, and C++ makes that first construction
  // thread-safe.
  static std::mutex mutex;
  return mutex;
}

// When fstat fails this answers false, so the file is still read and the bounded read below
// catches an oversized file.
bool longer_than_any_receipt(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 &&
         static_cast<std::uint64_t>(status.st_size) > receipt_size_limit;
}

std::string receipt_temp_name(std::uint64_t n) {
  // The process id keeps names apart between processes and the sequence number keeps them apart
  // within one; for example pid 4242 and n 7 give "migration-receipt.json.tmp.4242.7".
  return fmt::format("{}.tmp.{}.{}", receipt_file_name, ::getpid(), n);
}

}  // namespace

std::string receipt_entry_key(std::string_view game, std::string_view channel) {
  // For example game "g" and channel "live" give the key "g/live", the map key under which that
  // target's entry is stored.
  return fmt::format("{}/{}", game, channel);
}

std::expected<std::optional<files::CapDir>, CoreError> open_receipt_dir(
    const std::filesystem::path& dir, bool create) {
  return open_own_dir(dir, create, "receipt");
}

std::optional<MigrationReceiptFile> parse_receipt(std::string_view bytes) {
  auto parsed = codec::from_text<MigrationReceiptFile>(bytes);
  // A document that parses but carries another schema number is treated like one that does not
  // parse.
  if (!parsed || parsed->schema != receipt_schema) return std::nullopt;
  return std::move(*parsed);
}

std::expected<MigrationReceiptFile, CoreError> load_receipt(const std::filesystem::path& dir) {
  auto held = open_receipt_dir(dir, false);
  if (!held) return std::unexpected(std::move(held.error()));
  // The directory was not created, so there is no receipt and nothing has been made on disk.
  if (!*held) return MigrationReceiptFile{};
  auto file = files::open_checked(**held, receipt_file_name, false);
  if (!file) {
    // A missing file is the empty receipt; every other open failure is an error, not a damaged
    // receipt.
    if (file.error().kind() == files::IoErrorKind::NotFound) return MigrationReceiptFile{};
    return std::unexpected(
        CoreError::io(fmt::format("migration receipt unreadable: {}", file.error().text())));
  }
  std::optional<MigrationReceiptFile> parsed;
  // A file measured above the limit is never read; parsed stays empty and the code falls through
  // to the warning and the empty receipt.
  if (!longer_than_any_receipt(file->get())) {
    // Asking for limit + 1 bytes lets a result longer than the limit show that the file grew after
    // fstat, without reading the rest of it.
    auto bytes = read_fd_prefix(file->get(), receipt_size_limit + 1);
    if (!bytes) {
      return std::unexpected(
          CoreError::io(fmt::format("migration receipt unreadable: {}", bytes.error().text())));
    }
    // A file that grew past the limit since it was measured.
    if (bytes->size() <= receipt_size_limit) parsed = parse_receipt(*bytes);
  }
  if (parsed) return std::move(*parsed);
  spdlog::warn("migration receipt corrupt or wrong schema; reconciling from destination bytes");
  return MigrationReceiptFile{};
}

std::expected<void, CoreError> store_receipt(const std::filesystem::path& dir,
                                             const MigrationReceiptFile& receipt) {
  // Every record here writes as JSON; the Serialization answer has no cause to arise.
  const std::string bytes = codec::to_text(receipt);
  // Creating here lets the first recording make the receipt directory.
  auto held = open_receipt_dir(dir, true);
  if (!held) return std::unexpected(std::move(held.error()));
  const files::CapDir& root = **held;
  std::optional<std::pair<std::string, files::UniqueFd>> temp;
  for (int attempt = 0; attempt < receipt_temp_tries && !temp; ++attempt) {
    // fetch_add hands each try, in any thread, a number no other try in this process has used.
    auto name = receipt_temp_name(RECEIPT_TMP_SEQ.fetch_add(1));
    auto created = files::create_new_file(root, name);
    if (created) {
      temp.emplace(std::move(name), std::move(*created));
    } else if (created.error().kind() != files::IoErrorKind::AlreadyExists) {
      return std::unexpected(
          CoreError::io(fmt::format("migration receipt temp refused: {}", created.error().text())));
    }
  }
  if (!temp) return std::unexpected(CoreError::io("migration receipt temp namespace exhausted"));
  auto& [temp_name, temp_fd] = *temp;
  auto written = files::write_whole_fd(temp_fd.get(), bytes);
  // The flush runs only after a full write, and its failure replaces the success in written, so
  // one check covers both steps.
  if (written) written = platform::full_flush(temp_fd.get());
  // The descriptor is closed before the temporary is moved or removed, on both the success and the
  // failure path.
  temp_fd.reset();
  if (!written) {
    (void)files::remove_child(root, temp_name);
    return std::unexpected(CoreError::io(
        fmt::format("migration receipt temp not durable: {}", written.error().text())));
  }
  // The temporary is moved onto the receipt name inside the same held directory; until this
  // succeeds the previous receipt is untouched.
  if (auto moved = files::move_handles(root, temp_name, root, receipt_file_name, true); !moved) {
    (void)files::remove_child(root, temp_name);
    return std::unexpected(
        CoreError::io(fmt::format("migration receipt commit failed: {}", moved.error().text())));
  }
  return {};
}

std::expected<void, CoreError> persist_attempt_receipt(const std::filesystem::path& dir,
                                                       std::string_view game,
                                                       std::string_view channel,
                                                       const LegacyTarget& target,
                                                       AttemptRecord record) {
  // The lock covers the load, the insert and the store; taking it only around the store would let
  // two recordings load the same old receipt and one of them lose its entry.
  const std::lock_guard lock(receipt_record_mutex());
  auto receipt = load_receipt(dir);
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The entry is built whole from the target and the record, so nothing carries over from an
  // earlier entry under the same key.
  MigrationReceiptEntry entry{
      .source_home = path_label(target.source),
      // Already valid text for every target the command builds; kept so the file stays readable.
      .label = text::utf8_lossy(target.label),
      .source_kind = std::string(source_kind_text(target.kind)),
      .manifest_digest = std::move(record.manifest_digest),
      .release_sequence = record.release_sequence,
      .destination_generation = record.destination_generation,
      .adopted = std::move(record.adopted),
      .staged = std::move(record.staged),
      .fetched = std::move(record.fetched),
      .missing = std::move(record.missing),
      .settings = std::move(record.settings),
      .export_schema = 1,
      .completed = record.completed,
      .updated_at = static_cast<std::uint64_t>(catalog::now_unix()),
  };
  // insert_or_assign replaces an existing entry for the key, so each game and channel keeps only
  // its latest attempt.
  receipt->entries.insert_or_assign(receipt_entry_key(game, channel), std::move(entry));
  return store_receipt(dir, *receipt);
}

}  // namespace launcher::migration
