/*
 * Runs one migration attempt for a game and channel. It re-checks the legacy source, reads its
 * export and has the legacy blobs prepared. It then either stops early (unreadable export, dry
 * run, or artifacts that cannot be fetched) or runs the install engine through an AdoptFetch built
 * from that plan. After a successful install it re-verifies the destination, imports settings and
 * writes a completed receipt; a failed fetch may still yield a partial receipt and response. Every
 * path appends to the caller's fetch log and replies through base_response, and is_retryable sorts
 * the errors worth another attempt.
 */
#include "migration/attempt.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <numeric>
#include <tuple>

#include "install/store.hpp"
#include "migration/destination.hpp"
#include "migration/receipt.hpp"

namespace launcher::migration {

namespace {

// Used in dry-run reasons after "not adopted; ", and as the reason itself when pending artifacts
// cannot be fetched.
constexpr std::string_view denied_reason = "artifact access denied (dev, no overlay)";

api::MigrationSettingsStep no_settings_step(const ExportArtifact& exported) {
  return api::MigrationSettingsStep{std::string(api::settings_status::not_migrated),
                                    std::string(api::settings_detail::export_has_no_settings),
                                    exported.profile};
}

bool carries_settings(const ExportArtifact& exported) {
  // Only a non-empty JSON object counts; null, an array, a string or {} leave the importer
  // uncalled.
  return exported.settings.is_object() && !exported.settings.empty();
}

void append_decisions(std::vector<api::FetchLogEntry>& log,
                      const std::vector<FetchDecision>& decisions,
                      std::initializer_list<std::string_view> kinds) {
  for (const auto& d : decisions) {
    // An empty kinds list copies every decision.
    if (kinds.size() == 0 || std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end()) {
      log.push_back(api::FetchLogEntry{d.url, d.kind, d.detail});
    }
  }
}

bool any_decision(const std::vector<FetchDecision>& decisions,
                  std::initializer_list<std::string_view> kinds) {
  return std::any_of(decisions.begin(), decisions.end(), [&](const FetchDecision& d) {
    return std::find(kinds.begin(), kinds.end(), d.kind) != kinds.end();
  });
}

// The size a legacy file or copy for `url` must have: the first artifact with that URL.
std::uint64_t size_for_url(std::span<const catalog::Artifact> artifacts, std::string_view url) {
  for (const auto& artifact : artifacts) {
    // The first match wins; with no match the size is 0, so serve_read_limit allows one byte.
    if (artifact.url == url) return artifact.size;
  }
  return 0;
}

std::expected<FetchTransport, CoreError> choose_transport(const MigrationRun& run,
                                                          std::span<const catalog::Artifact> all) {
  // An overlay directory wins even in dev mode. Dev mode without one denies all fetching;
  // otherwise an HttpFetcher is built for every artifact URL, and the attempt fails if it cannot
  // be built.
  if (run.artifact_overlay_dir) {
    return install::OverlayFetcher(std::filesystem::path(*run.artifact_overlay_dir));
  }
  if (run.dev_mode) return DeniedTransport{};
  std::vector<std::string> urls;
  for (const auto& artifact : all) urls.push_back(artifact.url);
  auto http = install::HttpFetcher::for_urls(urls, run.fetch);
  if (!http) return std::unexpected(std::move(http.error()));
  return FetchTransport(std::move(*http));
}

}  // namespace

bool is_retryable(const CoreError& error) {
  // Verification mismatches are retried, and so are Io errors whose first field carries
  // adopt_fetch's changed or vanished phrase. The destination re-verification failure in
  // attempt_once starts with the changed phrase, so it is retried too; Conflict from a tampered or
  // rebound source is not.
  if (error.kind() == CoreError::Kind::VerificationMismatch) return true;
  if (error.kind() != CoreError::Kind::Io) return false;
  const std::string& text = error.fields()[0];
  return text.find("migration source changed mid-copy") != std::string::npos ||
         text.find("migration legacy source vanished") != std::string::npos;
}

api::MigrateExistingResponse base_response(std::string_view game, std::string_view channel,
                                           std::vector<api::AdoptedFile> adopted,
                                           std::vector<std::string> fetched,
                                           std::vector<api::MissingFile> missing,
                                           std::optional<api::MigrationSettingsStep> settings,
                                           const std::vector<api::FetchLogEntry>& fetch_log,
                                           std::uint32_t attempt) {
  api::MigrateExistingResponse response;
  // adoptable_files and bytes_saved come from the adopted list alone, so fetched artifacts count
  // as saving nothing.
  response.adoptable_files = adopted.size();
  for (const auto& file : adopted) response.bytes_saved += file.bytes;
  response.game = std::string(game);
  response.channel = std::string(channel);
  response.adopted = std::move(adopted);
  response.fetched = std::move(fetched);
  response.missing = std::move(missing);
  // A settings step is reported twice: as the single per-source entry and as the top-level field.
  if (settings) {
    response.settings_results.push_back(
        api::PerSourceSettings{std::string(game), std::string(channel), *settings});
  }
  response.settings = std::move(settings);
  response.fetch_log = fetch_log;
  response.attempts = attempt;
  return response;
}

std::expected<api::MigrationSettingsStep, CoreError> import_settings_step(
    const ExportArtifact& exported, const SettingsImporter& importer) {
  // Without settings the importer is not called, and the step reads not_migrated.
  if (!carries_settings(exported)) return no_settings_step(exported);
  return importer(exported.game, exported.channel, exported.settings, exported.profile);
}

std::expected<api::MigrateExistingResponse, CoreError> attempt_once(
    const install::InstallStore& store, const MigrationRun& run, const AttemptInputs& in,
    std::vector<api::FetchLogEntry>& fetch_log, const SettingsImporter& importer,
    std::uint32_t attempt) {
  const auto& artifacts = in.artifacts;
  // Every receipt this attempt writes is stamped with the manifest digest and release sequence
  // from the inputs.
  auto record = [&](AttemptRecord entry) {
    entry.manifest_digest = in.manifest_digest;
    entry.release_sequence = in.release_sequence;
    return persist_attempt_receipt(run.receipt_dir, in.game, in.channel, run.target,
                                   std::move(entry));
  };

  // The source is checked before the export is read and again after it, so a root rebound in
  // between fails the attempt before any blob work.
  if (auto bound = in.source->revalidate(); !bound) return std::unexpected(bound.error());
  auto exported = read_export_artifact(*in.source, in.game, in.channel);
  // An unreadable export marks every artifact missing with the problem's detail and writes a
  // receipt unless dry-running. It then returns a response with nothing adopted or fetched, not an
  // error.
  if (!exported) {
    const auto& problem = exported.error();
    api::MigrationSettingsStep step{problem.status, problem.detail, std::nullopt};
    std::vector<api::MissingFile> missing;
    for (const auto& artifact : artifacts) {
      missing.push_back(api::MissingFile{artifact.name, problem.detail});
    }
    if (!run.dry_run) {
      AttemptRecord entry;
      entry.missing = missing;
      entry.settings = step;
      if (auto saved = record(std::move(entry)); !saved) return std::unexpected(saved.error());
    }
    for (const auto& artifact : artifacts) {
      fetch_log.push_back(api::FetchLogEntry{artifact.url, "missing", problem.detail});
    }
    return base_response(in.game, in.channel, {}, {}, std::move(missing), std::move(step),
                         fetch_log, attempt);
  }
  if (auto bound = in.source->revalidate(); !bound) return std::unexpected(bound.error());

  LegacyBlobInput blob_input{in.source,          &*exported,      artifacts,
                             in.digest_index,    in.game,         in.channel,
                             in.manifest_digest, run.receipt_dir, run.dry_run};
  auto plan = prepare_legacy_blobs(blob_input, fetch_log);
  if (!plan) return std::unexpected(std::move(plan.error()));
  {
    // Ties keep their order, by index: std::stable_sort's temporary buffer is deprecated for clang.
    auto& adopted = plan->adopted;
    std::vector<std::size_t> order(adopted.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Orders by artifact name, with the original index breaking ties: adopted entries b, a, a at
    // indices 0, 1, 2 become a(1), a(2), b(0).
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return std::tie(adopted[a].artifact, a) < std::tie(adopted[b].artifact, b);
    });
    std::vector<api::AdoptedFile> sorted;
    sorted.reserve(adopted.size());
    for (const auto i : order) sorted.push_back(std::move(adopted[i]));
    adopted = std::move(sorted);
  }

  std::vector<std::size_t> pending;
  for (std::size_t i = 0; i < artifacts.size(); ++i) {
    // claimed may be shorter than artifacts; any index past its end counts as pending.
    if (i >= plan->claimed.size() || !plan->claimed[i]) pending.push_back(i);
  }
  // Fetching is possible with an overlay directory or outside dev mode, which matches
  // choose_transport denying exactly the remaining case.
  const bool may_fetch = run.artifact_overlay_dir.has_value() || !run.dev_mode;

  // A dry run writes no receipt and starts no engine. The settings step is set only when the
  // export has no settings, since the importer is not run.
  if (run.dry_run) {
    const std::string reason =
        may_fetch ? "not adopted; would fetch" : fmt::format("not adopted; {}", denied_reason);
    std::vector<api::MissingFile> missing;
    for (const auto i : pending) {
      missing.push_back(api::MissingFile{artifacts[i].name, reason});
      fetch_log.push_back(api::FetchLogEntry{artifacts[i].url, "missing", reason});
    }
    std::optional<api::MigrationSettingsStep> step;
    if (!carries_settings(*exported)) step = no_settings_step(*exported);
    return base_response(in.game, in.channel, std::move(plan->adopted), {}, std::move(missing),
                         std::move(step), fetch_log, attempt);
  }

  // Artifacts remain but nothing may fetch them: the engine is skipped, settings are still
  // imported, and the receipt is saved without being marked completed.
  if (!pending.empty() && !may_fetch) {
    std::vector<api::MissingFile> missing;
    for (const auto i : pending) {
      fetch_log.push_back(
          api::FetchLogEntry{artifacts[i].url, "missing", std::string(denied_reason)});
      missing.push_back(api::MissingFile{artifacts[i].name, std::string(denied_reason)});
    }
    auto step = import_settings_step(*exported, importer);
    if (!step) return std::unexpected(std::move(step.error()));
    AttemptRecord entry;
    entry.adopted = plan->adopted;
    entry.staged = plan->staged;
    entry.missing = missing;
    entry.settings = *step;
    if (auto saved = record(std::move(entry)); !saved) return std::unexpected(saved.error());
    return base_response(in.game, in.channel, std::move(plan->adopted), {}, std::move(missing),
                         std::move(*step), fetch_log, attempt);
  }

  // The transport is built only here, so a failure to set up HTTP affects only attempts that reach
  // the engine.
  auto transport = choose_transport(run, artifacts);
  if (!transport) return std::unexpected(std::move(transport.error()));
  ServeMap classified;
  // Each legacy entry must match the digest from classification and the size of the first artifact
  // with its URL.
  for (const auto& [url, source] : plan->classified) {
    classified.emplace(url,
                       ServeEntry{source.blob_path, source.sha256, size_for_url(artifacts, url)});
  }
  AdoptFetch fetcher(std::move(classified), std::move(*transport), in.source);
  // Without a staging directory the staged map stays empty, so staged-reuse URLs go to the
  // transport.
  if (plan->staging_dir) {
    ServeMap staged;
    for (const auto& [url, source] : plan->staged_reuse) {
      staged.emplace(url, ServeEntry{source.name, source.sha256, size_for_url(artifacts, url)});
    }
    fetcher.with_staged(std::move(staged), plan->staging_dir);
  }
  if (run.pre_serve_hook) fetcher.with_pre_serve_hook(run.pre_serve_hook);

  auto outcome = run_engine_install(store, run.input, fetcher);
  if (!outcome) {
    const auto& error = outcome.error();
    // Decisions are read only after the engine has returned, so the log is complete.
    const auto decisions = fetcher.decisions();
    // A tampered or rebound source is a legacy change as much as a vanished or changed file: its
    // Conflict must not be reported as an ordinary failed fetch of the other artifacts.
    if (any_decision(decisions,
                     {"source-vanished", "source-changed", "source-tampered", "source-rebound"}) ||
        error.kind() == CoreError::Kind::VerificationMismatch ||
        !any_decision(decisions, {"fetch-failed"})) {
      // The whole decision log goes into the fetch log and the engine's error is returned
      // unchanged, so the caller can test it with is_retryable.
      append_decisions(fetch_log, decisions, {});
      return std::unexpected(error);
    }
    // Here a transport fetch failed and no legacy source changed. Artifacts neither adopted nor
    // fetched become missing with the engine's message, and a partial receipt and response are
    // returned.
    const auto fetched_urls = fetcher.fetched_names();
    const std::string reason = fmt::format("fetch failed: {}", error.message());
    std::vector<api::MissingFile> missing;
    for (const auto& artifact : artifacts) {
      // Adoption is matched by artifact name, fetching by URL.
      const bool adopted =
          std::any_of(plan->adopted.begin(), plan->adopted.end(),
                      [&](const api::AdoptedFile& f) { return f.artifact == artifact.name; });
      const bool fetched =
          std::find(fetched_urls.begin(), fetched_urls.end(), artifact.url) != fetched_urls.end();
      if (adopted || fetched) continue;
      fetch_log.push_back(api::FetchLogEntry{artifact.url, "missing", reason});
      missing.push_back(api::MissingFile{artifact.name, reason});
    }
    auto step = import_settings_step(*exported, importer);
    if (!step) return std::unexpected(std::move(step.error()));
    auto fetched_names = served_artifact_names(artifacts, fetched_urls);
    AttemptRecord entry;
    entry.adopted = plan->adopted;
    entry.staged = plan->staged;
    entry.fetched = fetched_names;
    entry.missing = missing;
    entry.settings = *step;
    if (auto saved = record(std::move(entry)); !saved) return std::unexpected(saved.error());
    // Only fetched and adopted decisions are kept; the failures are summarized by the missing
    // entries above.
    append_decisions(fetch_log, decisions, {"fetched", "adopted"});
    return base_response(in.game, in.channel, std::move(plan->adopted), std::move(fetched_names),
                         std::move(missing), std::move(*step), fetch_log, attempt);
  }

  std::string digest = outcome->digest;
  std::uint64_t generation = outcome->generation;
  // When the engine reports nothing new, the digest and generation to check come from the active
  // activation; without one the attempt fails.
  if (outcome->up_to_date) {
    auto activation = store.read_activation(in.game, in.channel);
    if (!activation) return std::unexpected(std::move(activation.error()));
    if (!activation->active) {
      return std::unexpected(
          CoreError::io("migration reported up-to-date with no active generation"));
    }
    digest = activation->active->digest;
    generation = activation->active->generation;
  }
  auto intact = reverify_destination(store, in.game, in.channel, digest, generation);
  if (!intact) return std::unexpected(std::move(intact.error()));
  // A destination that no longer verifies is reported with the changed phrase, which makes the
  // attempt retryable.
  if (!*intact) {
    return std::unexpected(CoreError::io(
        fmt::format("migration source changed mid-copy: destination failed post-commit "
                    "re-verification for {}/{}",
                    in.game, in.channel)));
  }
  // On this path settings are imported only after re-verification passes.
  auto step = import_settings_step(*exported, importer);
  if (!step) return std::unexpected(std::move(step.error()));
  auto fetched_names = served_artifact_names(artifacts, fetcher.fetched_names());
  // On success only the transport's fetched decisions are added to the log.
  append_decisions(fetch_log, fetcher.decisions(), {"fetched"});
  AttemptRecord entry;
  entry.destination_generation = generation;
  entry.adopted = plan->adopted;
  entry.staged = plan->staged;
  entry.fetched = fetched_names;
  entry.settings = *step;
  entry.completed = true;
  // Only this path marks the receipt completed and records the destination generation.
  if (auto saved = record(std::move(entry)); !saved) return std::unexpected(saved.error());
  spdlog::info("migration complete {}/{} digest={} generation={} adopted={} fetched={}", in.game,
               in.channel, digest, generation, plan->adopted.size(), fetched_names.size());
  auto response = base_response(in.game, in.channel, std::move(plan->adopted),
                                std::move(fetched_names), {}, std::move(*step), fetch_log, attempt);
  // migrated lists the target's label only when the whole attempt succeeded.
  response.migrated = {run.target.label};
  response.reverified = true;
  response.destination_digest = std::move(digest);
  response.destination_generation = generation;
  return response;
}

}  // namespace launcher::migration
