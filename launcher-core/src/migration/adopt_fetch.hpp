// The artifact source a migration runs the install engine with: each URL the engine asks for is
// served from the legacy file the attempt verified, else from a staged copy of one, else from the
// inner transport (the network, a developer overlay, or nothing). A legacy file or copy that fails
// its checks never falls back to the transport: the fetch fails. Every outcome but a sink error is
// appended to a decision log the attempt reads after the engine has returned.
//
// A served file is held whole while it is served; its buffer is then kept for the next serve, so
// the workers reuse a few buffers (at most one per serve running at once, each as large as the
// largest file it held) instead of taking new memory for every file, until the source is dropped.
//
// Threads: the engine's download workers fetch through one source at once. The maps, handles and
// transport never change once fetching starts; the decision log, the fetched list and the kept
// buffers each have a mutex held only for one append, copy or take; the pre-serve hook runs at
// most once (an atomic flag).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/artifact.hpp"
#include "error.hpp"
#include "files/cap_dir.hpp"
#include "files/held_bytes.hpp"
#include "install/artifact_fetch.hpp"
#include "install/http_fetcher.hpp"
#include "install/outcome.hpp"
#include "install/overlay_fetcher.hpp"
#include "migration/source_cap.hpp"
#include "trust/receipt.hpp"

namespace launcher::install {
class InstallStore;
}

namespace launcher::migration {

// Where a legacy file or staged copy lies, and what it must hash to; `size` bounds its read (a
// longer file cannot match).
struct ServeEntry {
  std::string rel;
  std::string sha256;
  std::uint64_t size = 0;
};
using ServeMap = std::map<std::string, ServeEntry, std::less<>>;  // by artifact URL

struct DeniedTransport {};
using FetchTransport = std::variant<install::HttpFetcher, install::OverlayFetcher, DeniedTransport>;

// One entry of the decision log; `kind` is "adopted", "fetched", "missing", "fetch-failed",
// "source-changed", "source-vanished", "source-rebound" or "source-tampered".
struct FetchDecision {
  std::string url;
  std::string kind;
  std::string detail;
  friend bool operator==(const FetchDecision&, const FetchDecision&) = default;
};

// Told the full path of the first legacy file about to be served; observes only.
using PreServeHook = std::function<void(const std::filesystem::path&)>;

class AdoptFetch final : public install::ArtifactFetch {
 public:
  AdoptFetch(ServeMap classified, FetchTransport transport,
             std::shared_ptr<const SourceCap> source);

  // Before the first fetch only.
  AdoptFetch& with_staged(ServeMap staged, std::shared_ptr<const files::CapDir> staging);
  AdoptFetch& with_pre_serve_hook(std::shared_ptr<const PreServeHook> hook);

  // Legacy failures: Conflict from a rebound root ("source-rebound"), Io "migration legacy source
  // vanished for {url}: {}" ("source-vanished"), Conflict "migration source for {url} changed to
  // a non-regular entry mid-copy (refusing, never following): {}" ("source-tampered"), Io
  // "migration source changed mid-copy: {url} (classification {digest})" ("source-changed").
  // Staged: "... vanished for {url}: ..." and "...: {url} (staged {digest})". Transport: NotFound
  // {"migration-artifact", url} when denied, else the transport's error ("fetch-failed").
  std::expected<void, CoreError> fetch(std::string_view url, const install::ChunkSink& sink,
                                       const install::FetchCancel* cancel = nullptr) const override;

  std::vector<FetchDecision> decisions() const;
  // The URLs the transport served, in completion order, duplicates kept.
  std::vector<std::string> fetched_names() const;

 private:
  void record(std::string_view url, std::string_view kind, std::string detail) const;
  files::HeldBytes take_spare() const;  // a kept buffer, or an empty one
  void keep_spare(files::HeldBytes buffer) const;
  std::expected<void, CoreError> serve_legacy(std::string_view url, const ServeEntry& entry,
                                              const install::ChunkSink& sink) const;
  std::expected<void, CoreError> serve_staged(std::string_view url, const ServeEntry& entry,
                                              const install::ChunkSink& sink) const;
  std::expected<void, CoreError> serve_transport(std::string_view url,
                                                 const install::ChunkSink& sink,
                                                 const install::FetchCancel* cancel) const;

  ServeMap classified_;
  ServeMap staged_;
  std::shared_ptr<const files::CapDir> staging_;
  std::shared_ptr<const SourceCap> source_;
  FetchTransport transport_;
  std::shared_ptr<const PreServeHook> pre_serve_hook_;
  mutable std::atomic<bool> hook_fired_ = false;
  mutable std::mutex decisions_mutex_;
  mutable std::vector<FetchDecision> decisions_;
  mutable std::mutex fetched_mutex_;
  mutable std::vector<std::string> fetched_;
  mutable std::mutex spare_mutex_;
  mutable std::vector<files::HeldBytes> spare_;  // buffers of finished serves
};

// The names of the artifacts whose URL is among `urls`, each once, in ascending byte order.
std::vector<std::string> served_artifact_names(std::span<const catalog::Artifact> artifacts,
                                               const std::vector<std::string>& urls);

// One engine install of exactly the input's manifest (operation "migrate-{uuid}") with `source`,
// on a worker thread the caller waits for. The engine's error unchanged; Io "migration worker
// thread failed" when the worker ends abnormally.
std::expected<install::InstallOutcome, CoreError> run_engine_install(
    const install::InstallStore& store, const trust::InstallInput& input, const AdoptFetch& source);

}  // namespace launcher::migration
