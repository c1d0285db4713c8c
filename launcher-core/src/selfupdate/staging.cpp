/*
 * Turns a release candidate into a verified, read-only generation under the install root and
 * records the operation. stage_candidate drives the steps in order: it reads the pointer and the
 * active generation's receipt version, checks the declared size, and fetches the payload into
 * staging/selfupdate/<sha256>.tmp on a worker thread. It then checks the SHA-256, extracts the
 * members for the running OS and writes them into a <sha256>.d tree. place_and_record verifies
 * that tree, moves it into place, seals it, and commits the recovery metadata before the journal
 * in state staged. The preflight functions are separate checks that stage_candidate does not call.
 */
#include "selfupdate/staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "files/write_whole.hpp"
#include "install/artifact_fetch.hpp"
#include "install/http_fetcher.hpp"
#include "install/overlay_fetcher.hpp"
#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/durable_commit.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/payload_archive.hpp"
#include "selfupdate/pointer.hpp"
#include "selfupdate/recovery_metadata.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view staging_command = "apply_self_update";
constexpr std::string_view staging_operation = "self-update";
// Small chunks collect in ArchiveWriter's buffer up to this many bytes; a chunk of at least this
// size is written straight through.
constexpr std::size_t staging_write_buffer = 8192;
constexpr mode_t staging_file_mode = 0666;
constexpr std::string_view write_probe_bytes = "writable";

// Each format must take the path first and the system error text second, because fmt::runtime
// checks the format only when formatting.
CoreError staging_io(std::string_view format, const fs::path& at, int code) {
  return CoreError::io(fmt::format(fmt::runtime(format), at.string(), system_error_text(code)));
}

CoreError staging_io(std::string_view format, const fs::path& at, const std::error_code& ec) {
  return staging_io(format, at, ec.value());
}

CoreError staging_failure(std::string_view format, const fs::path& at, const files::IoError& e) {
  return CoreError::io(fmt::format(fmt::runtime(format), at.string(), e.text()));
}

// Creates `dir` with its missing parents; an existing directory (or a link to one) is fine.
std::error_code create_staging_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  return ec;
}

// Text of a path for the documents: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const fs::path& path) {
  return text::utf8_lossy(path.native());
}

// Groups the fetcher's chunks into writes of up to staging_write_buffer bytes on one descriptor.
// It does not sync; download_into does that after the last flush.
struct ArchiveWriter {
  files::UniqueFd fd;
  fs::path path;
  std::string buffer;

  // The buffer is cleared only after a whole write succeeds, so a failed flush keeps the bytes.
  std::expected<void, CoreError> flush() {
    if (buffer.empty()) return {};
    if (auto written = files::write_whole_fd(fd.get(), buffer); !written) {
      return std::unexpected(
          staging_failure("staging write failed at {}: {}", path, written.error()));
    }
    buffer.clear();
    return {};
  }

  std::expected<void, CoreError> write(std::span<const std::byte> chunk) {
    const std::string_view bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    // Flushing before any direct write keeps the file in arrival order. Example: with 6000 bytes
    // buffered, a 3000-byte chunk makes 9000 > 8192, so the 6000 are written and the 3000 are
    // buffered. A 10000-byte chunk flushes the buffer and then goes straight to the file.
    if (buffer.size() + bytes.size() > staging_write_buffer) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    if (bytes.size() >= staging_write_buffer) {
      if (auto written = files::write_whole_fd(fd.get(), bytes); !written) {
        return std::unexpected(
            staging_failure("staging write failed at {}: {}", path, written.error()));
      }
      return {};
    }
    buffer.append(bytes);
    return {};
  }
};

// The expected side is always rendered as "<n> bytes"; `found` is passed as given, either "larger"
// or an exact count.
CoreError size_mismatch(std::string_view url, std::uint64_t expected, std::string found) {
  return CoreError::verification_mismatch(std::string(staging_operation), std::string(url),
                                          fmt::format("{} bytes", expected), std::move(found));
}

// The download proper, on the worker thread: the byte count that arrived, durably written.
std::expected<std::uint64_t, CoreError> download_into(const install::ArtifactFetch& fetcher,
                                                      std::string_view url,
                                                      std::uint64_t expected_size,
                                                      const fs::path& file) {
  // O_TRUNC discards a leftover from an earlier attempt at the same path, and O_NOFOLLOW refuses a
  // symbolic link as the final component.
  const int raw = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                         staging_file_mode);
  if (raw < 0)
    return std::unexpected(staging_io("staging file create failed at {}: {}", file, errno));
  ArchiveWriter writer{files::UniqueFd(raw), file, {}};
  writer.buffer.reserve(staging_write_buffer);
  std::uint64_t count = 0;
  const install::ChunkSink sink =
      [&](std::span<const std::byte> chunk) -> std::expected<void, CoreError> {
    // The count saturates instead of wrapping, so a huge stream can never turn into a small number
    // that passes the check. The sink fails as soon as more than expected_size bytes have arrived,
    // before those bytes are written.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - count;
    count = chunk.size() > room ? std::numeric_limits<std::uint64_t>::max() : count + chunk.size();
    if (count > expected_size) return std::unexpected(size_mismatch(url, expected_size, "larger"));
    return writer.write(chunk);
  };
  if (auto fetched = fetcher.fetch(url, sink); !fetched) return std::unexpected(fetched.error());
  // The remaining buffered bytes are written directly, then fdatasync makes the data durable
  // before the count is reported.
  if (auto flushed = files::write_whole_fd(writer.fd.get(), writer.buffer); !flushed) {
    return std::unexpected(
        staging_failure("staging flush failed at {}: {}", file, flushed.error()));
  }
  writer.buffer.clear();
  if (::fdatasync(writer.fd.get()) != 0) {
    return std::unexpected(staging_io("staging sync failed at {}: {}", file, errno));
  }
  return count;
}

std::expected<SelfUpdateJournal, CoreError> place_and_record(const StageRequest& request,
                                                             const GenerationPointer& pointer,
                                                             const std::string& source_version,
                                                             const fs::path& tree) {
  const auto& candidate = request.candidate;
  // The extracted tree is verified against the candidate's version and build identity before
  // anything moves; the version it returns is the one recorded as the target.
  auto target_version = verify_generation(tree, request.os, request.arch, candidate.version,
                                          candidate.build_identity);
  if (!target_version) return std::unexpected(std::move(target_version.error()));

  const fs::path generations = request.layout.install_root / generations_dir_name;
  if (auto ec = create_staging_dirs(generations)) {
    return std::unexpected(staging_io("generations dir create failed at {}: {}", generations, ec));
  }
  const fs::path generation = request.layout.generation_dir(candidate.build_identity);
  std::error_code ec;
  // A generation directory for this build identity already exists, so that copy is verified and
  // kept and the freshly extracted tree is discarded.
  if (fs::exists(generation, ec)) {
    auto existing = verify_generation(generation, request.os, request.arch, candidate.version,
                                      candidate.build_identity);
    if (!existing) return std::unexpected(std::move(existing.error()));
    fs::remove_all(tree, ec);
  } else {
    // The tree becomes the generation in one rename, and then the generations directory is synced.
    if (::rename(tree.c_str(), generation.c_str()) != 0) {
      return std::unexpected(
          staging_io("generation placement failed at {}: {}", generation, errno));
    }
    if (auto synced = sync_dir(generations); !synced) return std::unexpected(synced.error());
  }
  if (auto sealed = make_generation_read_only(generation); !sealed) {
    return std::unexpected(sealed.error());
  }

  // Paths are stored as lossy UTF-8 text, so a path with invalid bytes is recorded with U+FFFD
  // rather than its raw bytes.
  const std::string pointer_path = path_text(request.layout.data_root / pointer_file_name);
  const std::string target_path = path_text(generation);
  // Source fields come from the pointer's active slot, the generation the pointer names now. The
  // metadata is committed first, so this function never writes a staged journal without having
  // written its metadata.
  const RecoveryMetadata metadata{.schema = 1,
                                  .operation_id = request.operation_id,
                                  .channel = request.channel,
                                  .source_version = source_version,
                                  .target_version = *target_version,
                                  .artifact_digest = candidate.sha256,
                                  .source_build_identity = pointer.active.build_identity,
                                  .target_build_identity = candidate.build_identity,
                                  .source_generation_path = pointer.active.generation_path,
                                  .target_generation_path = target_path,
                                  .active_pointer_path = pointer_path,
                                  .created_at = request.now_unix};
  if (auto written = write_recovery_metadata(request.layout, metadata); !written) {
    return std::unexpected(written.error());
  }
  // Child, process identity and nonce are unset and parent_pid is the request's. The record starts
  // in state staged, with updated_at equal to the metadata's created_at.
  SelfUpdateJournal journal{.schema_version = 1,
                            .operation_id = request.operation_id,
                            .state = std::string(journal_state_word(JournalState::staged)),
                            .source_version = source_version,
                            .target_version = *target_version,
                            .artifact_digest = candidate.sha256,
                            .source_build_identity = pointer.active.build_identity,
                            .target_build_identity = candidate.build_identity,
                            .source_generation_path = pointer.active.generation_path,
                            .target_generation_path = target_path,
                            .active_pointer_path = pointer_path,
                            .parent_pid = request.parent_pid,
                            .child_pid = std::nullopt,
                            .child_process_identity = std::nullopt,
                            .nonce = std::nullopt,
                            .updated_at = request.now_unix,
                            .failure_reason = std::nullopt};
  if (auto written = write_journal(request.layout, journal); !written) {
    return std::unexpected(written.error());
  }
  return journal;
}

}  // namespace

fs::path selfupdate_staging_dir(const SelfUpdateLayout& layout) {
  return layout.data_root / "staging" / "selfupdate";
}

// Creates the file's parent, runs download_into on a worker thread and joins it. The byte count
// becomes success only when it equals expected_size.
std::expected<void, CoreError> drive_fetch_to_file(const install::ArtifactFetch& fetcher,
                                                   std::string_view url,
                                                   std::uint64_t expected_size,
                                                   const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (auto ec = create_staging_dirs(parent)) {
    return std::unexpected(staging_io("staging dir create failed at {}: {}", parent, ec));
  }
  std::optional<std::expected<std::uint64_t, CoreError>> outcome;
  // The fetch blocks on its own thread so that its waits and its sink never run on the caller's.
  try {
    // The catch-all keeps any exception from leaving the thread, which would call std::terminate;
    // such an exception is reported as the generic worker failure below.
    std::thread worker([&] {
      try {
        outcome = download_into(fetcher, url, expected_size, file);
      } catch (...) {
        outcome.reset();
      }
    });
    worker.join();
  } catch (const std::system_error&) {
    outcome.reset();  // the worker could not be started
  }
  if (!outcome) return std::unexpected(CoreError::io("self-update worker thread failed"));
  if (!*outcome) return std::unexpected(std::move(outcome->error()));
  // A short download removes the file. For example, expecting 1000 bytes and receiving 900 gives
  // the mismatch "1000 bytes" against "900 bytes". An oversize download fails earlier, inside the
  // sink, with "larger".
  if (**outcome == expected_size) return {};
  std::error_code ec;
  fs::remove(file, ec);
  return std::unexpected(size_mismatch(url, expected_size, fmt::format("{} bytes", **outcome)));
}

std::expected<void, CoreError> verify_staged_archive(const fs::path& file,
                                                     std::string_view expected_sha256) {
  // The whole file is read into memory. A read failure keeps the file, while a digest mismatch
  // removes it.
  auto bytes = read_self_update_document(file);
  if (!bytes) {
    return std::unexpected(CoreError::io(
        fmt::format("staged payload read failed at {}: {}", file.string(), bytes.error().text())));
  }
  const std::string found = sha256_hex(*bytes);
  if (nonce_matches(found, expected_sha256)) return {};
  std::error_code ec;
  fs::remove(file, ec);
  return std::unexpected(CoreError::verification_mismatch(
      std::string(staging_operation), path_text(file), std::string(expected_sha256), found));
}

std::expected<void, CoreError> preflight_writable(const SelfUpdateLayout& layout) {
  // Both the generations directory and the data root must be creatable and writable; the first
  // failing directory stops the loop.
  const std::array dirs{layout.install_root / generations_dir_name, layout.data_root};
  for (const auto& dir : dirs) {
    if (auto ec = create_staging_dirs(dir)) {
      return std::unexpected(
          staging_io("self-update preflight: directory not creatable at {}: {}", dir, ec));
    }
    // The process id in the probe name keeps two processes from sharing one probe file.
    const fs::path probe = dir / fmt::format(".selfupdate-writable.{}", ::getpid());
    const int raw = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                           staging_file_mode);
    if (raw < 0) {
      return std::unexpected(
          staging_io("self-update preflight: install location is read-only at {}: {}", dir, errno));
    }
    files::UniqueFd fd(raw);
    auto written = files::write_whole_fd(fd.get(), write_probe_bytes);
    // The descriptor is closed and the probe removed before the write result is checked, so a
    // failed write leaves no probe behind.
    fd.reset();
    std::error_code ec;
    fs::remove(probe, ec);
    if (!written) {
      return std::unexpected(staging_failure(
          "self-update preflight: install location is read-only at {}: {}", dir, written.error()));
    }
  }
  return {};
}

// Always succeeds; the layout argument is not read.
std::expected<void, CoreError> preflight_pending_reboot(const SelfUpdateLayout&) {
  return {};
}

std::expected<SelfUpdateJournal, CoreError> stage_candidate(const StageRequest& request) {
  auto pointer = read_pointer(request.layout);
  if (!pointer) return std::unexpected(std::move(pointer.error()));
  // When the pointer read succeeds but finds no document, staging is refused, because there is no
  // active generation to name as the source.
  if (!*pointer) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(staging_command),
        "no installed generation pointer; installer repair is required"));
  }
  auto source_version = read_receipt_version((*pointer)->active.generation_path);
  if (!source_version) return std::unexpected(std::move(source_version.error()));

  const auto& candidate = request.candidate;
  const fs::path staging = selfupdate_staging_dir(request.layout);
  const fs::path archive = staging / fmt::format("{}.tmp", candidate.sha256);
  // The declared size is checked before any fetcher is built or any byte is fetched; zero and
  // anything above payload_size_limit are refused.
  if (candidate.size < 1 || candidate.size > payload_size_limit) {
    return std::unexpected(CoreError::invalid_argument(
        std::string(staging_command), "launcher payload declares an unusable size"));
  }
  // The optionals own whichever fetcher is chosen and outlive the fetch, so the base pointer stays
  // valid. An overlay directory takes the place of HTTP.
  std::optional<install::OverlayFetcher> overlay;
  std::optional<install::HttpFetcher> http;
  const install::ArtifactFetch* fetcher = nullptr;
  if (request.artifact_overlay_dir) {
    fetcher = &overlay.emplace(*request.artifact_overlay_dir);
  } else {
    auto made = install::HttpFetcher::for_urls(std::array{candidate.url}, request.fetch);
    if (!made) return std::unexpected(std::move(made.error()));
    fetcher = &http.emplace(std::move(*made));
  }
  if (auto fetched = drive_fetch_to_file(*fetcher, candidate.url, candidate.size, archive);
      !fetched) {
    return std::unexpected(std::move(fetched.error()));
  }
  if (auto verified = verify_staged_archive(archive, candidate.sha256); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  // The verified archive is read a second time for extraction. Its bytes are freed and the archive
  // file is removed once the members exist, before the tree is written.
  auto bytes = read_self_update_document(archive);
  if (!bytes) {
    return std::unexpected(CoreError::io(fmt::format("staged payload read failed at {}: {}",
                                                     archive.string(), bytes.error().text())));
  }
  auto members = extract_payload_archive(*bytes, request.os);
  if (!members) return std::unexpected(std::move(members.error()));
  bytes->clear();
  bytes->shrink_to_fit();
  std::error_code ec;
  fs::remove(archive, ec);

  const fs::path tree = staging / fmt::format("{}.d", candidate.sha256);
  if (auto written = materialize_members(tree, *members); !written) {
    return std::unexpected(std::move(written.error()));
  }
  members->clear();
  return place_and_record(request, **pointer, *source_version, tree);
}

}  // namespace launcher::selfupdate
