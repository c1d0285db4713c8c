/*
 * Decides which targets are due and fetches their documents. `fetch_due` refuses a fixture anchor
 * outside development mode, checks the origin, and loads the checker state to run `is_due` for
 * each target. It then builds a sidecar request and a manifest request per due target. All of them
 * go to `fetch_documents` in one batch, and the results are paired back by position.
 */
#include "checker/fetch_due.hpp"

#include <algorithm>
#include <limits>

#include "checker/fetch_documents.hpp"
#include "checker/origin.hpp"

namespace launcher::checker {

namespace {

std::string channel_key(const Target& target) {
  return target.first + "/" + target.second;
}

}  // namespace

std::uint64_t poll_interval_seconds(std::uint32_t poll_minutes) {
  // A poll interval of 0 minutes is read as 1, so 0 gives 60 seconds instead of making every
  // target due.
  return static_cast<std::uint64_t>(std::max<std::uint32_t>(poll_minutes, 1)) * 60;
}

bool is_due(const ChannelSnapshot* snapshot, std::uint32_t poll_minutes, std::uint64_t now,
            bool force) {
  if (force || snapshot == nullptr) return true;
  // Example: now 1000, last_attempt 500 and 10 poll minutes give 500 s passed, fewer than 600, so
  // the target is not due. A last_attempt after now gives 0 s.
  if (now < snapshot->backoff_until) return false;
  if (snapshot->last_attempt == 0) return true;
  const std::uint64_t since = now > snapshot->last_attempt ? now - snapshot->last_attempt : 0;
  return since >= poll_interval_seconds(poll_minutes);
}

std::expected<FetchedDocuments, CoreError> fetch_due(const CheckerContext& context,
                                                     const std::vector<Target>& targets,
                                                     const std::optional<std::string>& origin,
                                                     const PollAnchor& anchor, std::uint64_t now,
                                                     bool force) {
  if (anchor.is_fixture() && !context.dev_mode) {
    return std::unexpected(CoreError::invalid_argument(
        "check_updates", "fixture trust anchors are dev-only; refused in production mode"));
  }
  std::string base = origin.value_or(std::string(default_update_origin));
  if (auto checked = check_origin(base); !checked) return std::unexpected(checked.error());
  auto state = load_checker_state(context.state_dir);
  if (!state) return std::unexpected(state.error());

  std::vector<const Target*> due;
  for (const auto& target : targets) {
    const auto found = state->channels.find(channel_key(target));
    const ChannelSnapshot* snapshot = found == state->channels.end() ? nullptr : &found->second;
    if (is_due(snapshot, context.poll_minutes, now, force)) due.push_back(&target);
  }
  if (context.stopped()) {
    return std::unexpected(CoreError::cancelled(std::string(scheduler_poll_operation)));
  }
  FetchedDocuments fetched;
  if (due.empty()) return fetched;

  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<DocumentRequest> requests;
  requests.reserve(due.size() * 2);
  for (const Target* target : due) {
    std::string manifest_url = base + "/" + target->first + "/" + target->second + "/manifest.json";
    // Sidecar first at index 2i, manifest at 2i + 1; the pairing loop below reads the results by
    // that layout.
    requests.push_back({manifest_url + ".sig", sidecar_size_bound});
    requests.push_back({std::move(manifest_url), manifest_size_bound});
  }
  auto results = fetch_documents(requests, context.fetch);
  for (std::size_t i = 0; i < due.size(); ++i) {
    auto& sidecar = results[2 * i];
    auto& manifest = results[2 * i + 1];
    std::optional<FetchedPair> entry;
    // Both documents must have arrived. Either failure leaves the entry empty, which the applying
    // step records as a failed check.
    if (sidecar && manifest) entry = FetchedPair{std::move(*manifest), std::move(*sidecar)};
    // A pair listed twice: the later fetch replaces the earlier.
    fetched.insert_or_assign(*due[i], std::move(entry));
  }
  return fetched;
}

}  // namespace launcher::checker
