/*
 * Serves each URL the install engine asks for from a verified legacy file, else a staged copy,
 * else the chosen transport, and logs every outcome for the attempt to read afterwards. fetch
 * picks the path by map lookup. Both file paths read the whole file through a bounded, hashing
 * read into a reused buffer, compare the hash with the expected digest, and only then pass the
 * bytes to the sink in fixed pieces. run_engine_install drives the engine once with this source on
 * a separate thread and waits for it.
 */
#include "migration/adopt_fetch.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "crypto/sha256.hpp"
#include "crypto/uuid.hpp"
#include "files/cap_dir_files.hpp"
#include "install/store.hpp"
#include "install/transaction.hpp"
#include "migration/bounded_read.hpp"

namespace launcher::migration {

namespace {

constexpr std::size_t serve_chunk_bytes = 65'536;
// is_retryable in attempt.cpp looks for these exact phrases in Io errors, so rewording them
// changes which failures an attempt retries.
constexpr std::string_view vanished_phrase = "migration legacy source vanished";
constexpr std::string_view changed_phrase = "migration source changed mid-copy";

std::expected<void, CoreError> serve_bytes(std::string_view bytes, const install::ChunkSink& sink) {
  // A 150,000-byte file goes out as 65,536, 65,536 and 18,928 bytes, and an empty file never calls
  // the sink. The first sink error stops the loop and is returned unchanged.
  for (std::size_t at = 0; at < bytes.size(); at += serve_chunk_bytes) {
    const auto chunk = bytes.substr(at, serve_chunk_bytes);
    auto sent = sink(std::as_bytes(std::span(chunk.data(), chunk.size())));
    if (!sent) return sent;
  }
  return {};
}

std::uint64_t serve_read_limit(std::uint64_t size) {
  // One byte past the expected size lets a longer file show up as longer and so fail its hash:
  // size 100 reads up to 101 bytes. The maximum is kept as it is so the limit cannot wrap to 0.
  return size == std::numeric_limits<std::uint64_t>::max() ? size : size + 1;
}

// Runs `done` when the scope ends, however it ends.
template <class Done>
struct AtExit {
  Done done;
  ~AtExit() { done(); }
};

}  // namespace

AdoptFetch::AdoptFetch(ServeMap classified, FetchTransport transport,
                       std::shared_ptr<const SourceCap> source)
    : classified_(std::move(classified)),
      source_(std::move(source)),
      transport_(std::move(transport)) {}

AdoptFetch& AdoptFetch::with_staged(ServeMap staged, std::shared_ptr<const files::CapDir> staging) {
  staged_ = std::move(staged);
  staging_ = std::move(staging);
  return *this;
}

AdoptFetch& AdoptFetch::with_pre_serve_hook(std::shared_ptr<const PreServeHook> hook) {
  pre_serve_hook_ = std::move(hook);
  return *this;
}

files::HeldBytes AdoptFetch::take_spare() const {
  std::lock_guard lock(spare_mutex_);
  if (spare_.empty()) return {};
  files::HeldBytes buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void AdoptFetch::keep_spare(files::HeldBytes buffer) const {
  std::lock_guard lock(spare_mutex_);
  spare_.push_back(std::move(buffer));
}

void AdoptFetch::record(std::string_view url, std::string_view kind, std::string detail) const {
  std::lock_guard lock(decisions_mutex_);
  decisions_.push_back(FetchDecision{std::string(url), std::string(kind), std::move(detail)});
}

std::vector<FetchDecision> AdoptFetch::decisions() const {
  std::lock_guard lock(decisions_mutex_);
  return decisions_;
}

std::vector<std::string> AdoptFetch::fetched_names() const {
  std::lock_guard lock(fetched_mutex_);
  return fetched_;
}

std::expected<void, CoreError> AdoptFetch::fetch(std::string_view url,
                                                 const install::ChunkSink& sink,
                                                 const install::FetchCancel* cancel) const {
  // A URL in both maps is served from the legacy file; the transport is used only for URLs in
  // neither map.
  if (const auto found = classified_.find(url); found != classified_.end()) {
    return serve_legacy(url, found->second, sink);
  }
  if (const auto found = staged_.find(url); found != staged_.end()) {
    return serve_staged(url, found->second, sink);
  }
  return serve_transport(url, sink, cancel);
}

std::expected<void, CoreError> AdoptFetch::serve_legacy(std::string_view url,
                                                        const ServeEntry& entry,
                                                        const install::ChunkSink& sink) const {
  // The flag is spent by the first legacy serve whether or not a hook is set, so a hook only ever
  // sees the first legacy file.
  if (!hook_fired_.exchange(true) && pre_serve_hook_ && *pre_serve_hook_) {
    (*pre_serve_hook_)(source_->label_path() / entry.rel);
  }
  // The source root is checked again before every read; a failure is returned unchanged and logged
  // as source-rebound.
  if (auto bound = source_->revalidate(); !bound) {
    record(url, "source-rebound", fmt::format("{}: {}", entry.rel, bound.error().message()));
    return bound;
  }
  crypto::Sha256 digest;
  auto bytes = source_->read_rel(entry.rel, SourceReadKind::BlobRead, serve_read_limit(entry.size),
                                 &digest, take_spare());
  if (!bytes) {
    const auto& error = bytes.error();
    // Only a missing file gives a retryable Io error; any other read error gives Conflict, which
    // is not retried.
    if (error.kind() == files::IoErrorKind::NotFound) {
      record(url, "source-vanished", fmt::format("{}: {}", entry.rel, error.text()));
      return std::unexpected(
          CoreError::io(fmt::format("{} for {}: {}", vanished_phrase, url, error.text())));
    }
    record(url, "source-tampered", fmt::format("{}: {}", entry.rel, error.text()));
    return std::unexpected(CoreError::conflict(fmt::format(
        "migration source for {} changed to a non-regular entry mid-copy (refusing, never "
        "following): {}",
        url, error.text())));
  }
  // Declared after `bytes`, so it runs before `bytes` is destroyed: the buffer returns to the
  // spare pool on every exit from here on, including a hash mismatch or a sink error.
  const AtExit kept{[&] { keep_spare(std::move(*bytes)); }};
  // The digest covers everything read, so a file whose size or content differs from classification
  // fails here, before any byte reaches the sink.
  if (digest.finish_hex() != entry.sha256) {
    record(url, "source-changed",
           fmt::format("{}: serve hash differs from classification", entry.rel));
    return std::unexpected(CoreError::io(
        fmt::format("{}: {} (classification {})", changed_phrase, url, entry.sha256)));
  }
  if (auto served = serve_bytes(*bytes, sink); !served) return served;
  record(url, "adopted", fmt::format("legacy reuse of {}", entry.rel));
  spdlog::info("migration_artifact_adopted url={} sha256={} bytes={}", url, entry.sha256,
               bytes->size());
  return {};
}

std::expected<void, CoreError> AdoptFetch::serve_staged(std::string_view url,
                                                        const ServeEntry& entry,
                                                        const install::ChunkSink& sink) const {
  // Without a staging handle a staged URL fails as vanished rather than falling through to the
  // transport.
  if (!staging_) {
    record(url, "source-vanished", fmt::format("{}: no staging handle", entry.rel));
    return std::unexpected(
        CoreError::io(fmt::format("{} for {}: no staging handle", vanished_phrase, url)));
  }
  crypto::Sha256 digest;
  auto bytes = [&]() -> files::IoResult<files::HeldBytes> {
    // Label binding, open and read errors all become source-vanished Io below, so each is
    // retryable; staged reads never give Conflict.
    if (auto bound = files::require_label_binding(*staging_); !bound) {
      return std::unexpected(bound.error());
    }
    auto fd = files::open_checked(*staging_, entry.rel, false);
    if (!fd) return std::unexpected(fd.error());
    return read_fd_prefix(fd->get(), serve_read_limit(entry.size), &digest, take_spare());
  }();
  if (!bytes) {
    record(url, "source-vanished", fmt::format("{}: {}", entry.rel, bytes.error().text()));
    return std::unexpected(
        CoreError::io(fmt::format("{} for {}: {}", vanished_phrase, url, bytes.error().text())));
  }
  const AtExit kept{[&] { keep_spare(std::move(*bytes)); }};
  if (digest.finish_hex() != entry.sha256) {
    record(url, "source-changed",
           fmt::format("{}: staged serve hash differs from seed", entry.rel));
    return std::unexpected(
        CoreError::io(fmt::format("{}: {} (staged {})", changed_phrase, url, entry.sha256)));
  }
  if (auto served = serve_bytes(*bytes, sink); !served) return served;
  record(url, "adopted", fmt::format("staged reuse of {}", entry.rel));
  spdlog::info("migration_artifact_staged url={} sha256={} bytes={}", url, entry.sha256,
               bytes->size());
  return {};
}

std::expected<void, CoreError> AdoptFetch::serve_transport(
    std::string_view url, const install::ChunkSink& sink,
    const install::FetchCancel* cancel) const {
  // Only the fetcher and the log wording differ between the two transports; the rest of the path
  // is shared.
  struct Road {
    const install::ArtifactFetch* fetcher;
    std::string_view prefix;
    std::string_view bytes_detail;
    std::string_view via;
  };
  Road road{};
  if (const auto* http = std::get_if<install::HttpFetcher>(&transport_)) {
    road = {http, "https", "network bytes", "https"};
  } else if (const auto* overlay = std::get_if<install::OverlayFetcher>(&transport_)) {
    road = {overlay, "overlay", "dev-overlay bytes", "overlay"};
  } else {
    // With DeniedTransport nothing is fetched, and the URL is logged as missing.
    record(url, "missing", "artifact access denied");
    return std::unexpected(CoreError::not_found("migration-artifact", std::string(url)));
  }
  auto fetched = road.fetcher->fetch(url, sink, cancel);
  if (!fetched) {
    record(url, "fetch-failed", fmt::format("{}: {}", road.prefix, fetched.error().message()));
    return fetched;
  }
  {
    // The URL is listed only after the transport finished it, so fetched_ is in completion order
    // and leaves out failed fetches.
    std::lock_guard lock(fetched_mutex_);
    fetched_.emplace_back(url);
  }
  record(url, "fetched", std::string(road.bytes_detail));
  spdlog::info("migration_artifact_fetched url={} via={}", url, road.via);
  return {};
}

std::vector<std::string> served_artifact_names(std::span<const catalog::Artifact> artifacts,
                                               const std::vector<std::string>& urls) {
  std::vector<std::string> names;
  for (const auto& artifact : artifacts) {
    // Each artifact whose URL is listed contributes its name, so artifacts sharing one URL each
    // appear.
    if (std::find(urls.begin(), urls.end(), artifact.url) != urls.end()) {
      names.push_back(artifact.name);
    }
  }
  std::sort(names.begin(), names.end());  // equal names are indistinguishable
  return names;
}

std::expected<install::InstallOutcome, CoreError> run_engine_install(
    const install::InstallStore& store, const trust::InstallInput& input,
    const AdoptFetch& source) {
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  // A clock set before the epoch gives a negative count, which is stored as 0 below.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto opts = install::InstallOpts::make(
      fmt::format("migrate-{}", *uuid),
      install::VersionSpec(install::VersionSpec::Digest{input.manifest_digest}),
      now < 0 ? 0 : static_cast<std::uint64_t>(now));
  // Starts as the failure value; the worker overwrites it with the engine's result or its own
  // failure.
  std::expected<install::InstallOutcome, CoreError> result =
      std::unexpected(CoreError::io("migration worker thread failed"));
  try {
    std::thread worker([&] {
      try {
        result = install::install(store, input, source, std::move(opts));
      } catch (...) {
        result = std::unexpected(CoreError::io("migration worker thread failed"));
      }
    });
    // Joined before `result` is read and before the captured locals go out of scope, so the
    // worker's writes are complete.
    worker.join();
  } catch (const std::system_error& error) {
    return std::unexpected(
        CoreError::io(fmt::format("migration worker thread failed to start: {}", error.what())));
  }
  return result;
}

}  // namespace launcher::migration
