/*
 * Carries out the page's catch-up: it validates the paired resume point, opens a resume
 * subscription and picks the snapshot the page needs. The answer is the subscription's
 * acknowledgement with "snapshot" added. When the chosen snapshot's epoch differs from the
 * subscription's epoch, the work restarts with a new subscription, for up to `catch_up_attempts`
 * tries.
 */
#include "bridge/catch_up.hpp"

#include "api/snapshot.hpp"
#include "bridge/answers.hpp"
#include "bridge/app_state.hpp"
#include "bridge/page_args.hpp"
#include "client/session.hpp"

namespace launcher::app::bridge {
namespace {

using json = nlohmann::ordered_json;

// Exists only when the page gave both values.
struct ResumePoint {
  std::string epoch;
  std::uint64_t since = 0;
};

// The snapshot the page must apply with this subscription, or null.
std::expected<json, CoreError> chosen_snapshot(client::OwnerSession& session,
                                               const client::ManagedSubscription& subscription,
                                               const std::optional<ResumePoint>& resume) {
  // A snapshot delivered with the subscription itself always takes precedence over any cursor
  // comparison.
  if (subscription.snapshot()) return codec::to_value(*subscription.snapshot());
  const auto& ack = subscription.ack();
  const auto cursor = ack.is_object() ? ack.find("cursor") : ack.end();
  // The ack's "cursor" is used when it is an unsigned number; otherwise the subscription's own
  // cursor is used. Example: with since 40, an owner cursor of 40 gives null (the page is
  // current), while 45 fetches a snapshot.
  const std::uint64_t owner_cursor = cursor != ack.end() && cursor->is_number_unsigned()
                                         ? cursor->get<std::uint64_t>()
                                         : subscription.cursor();
  // Without a resume point, and with no snapshot in the subscription, the answer carries null.
  if (!resume || owner_cursor <= resume->since) return json(nullptr);
  return session.invoke_safe<json>("snapshot", json::object());
}

// The snapshot's "epoch" when it is a text.
std::optional<std::string> epoch_of(const json& snapshot) {
  if (!snapshot.is_object()) return std::nullopt;
  const auto it = snapshot.find("epoch");
  if (it == snapshot.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::expected<json, CoreError> adapter_subscribe_since(client::OwnerSession& session,
                                                       std::optional<std::uint64_t> since,
                                                       std::optional<std::string> epoch) {
  // Giving only one of the two is an invalid argument. Giving neither subscribes from 0 with no
  // epoch.
  if (since.has_value() != epoch.has_value()) {
    return std::unexpected(CoreError::invalid_argument(
        "subscribe_since", "since and epoch must be provided together (paired resume point)"));
  }
  std::optional<ResumePoint> resume;
  if (epoch) resume = ResumePoint{std::move(*epoch), *since};

  // Each attempt opens a fresh subscription; one from a failed attempt is dropped at the end of
  // its iteration.
  for (int attempt = 0; attempt < catch_up_attempts; ++attempt) {
    auto subscription = resume ? session.subscribe_resume(resume->since, resume->epoch)
                               : session.subscribe_resume(0, std::nullopt);
    if (!subscription) return std::unexpected(std::move(subscription.error()));
    auto snapshot = chosen_snapshot(session, *subscription, resume);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    // A snapshot whose epoch differs from the subscription's belongs to another owner lifetime, so
    // it is discarded and the attempt repeats.
    const bool converged = snapshot->is_null() || epoch_of(*snapshot) == subscription->epoch();
    if (!converged) continue;
    json answer = subscription->ack();
    answer["snapshot"] = std::move(*snapshot);
    return answer;
  }
  // Reached only after all three attempts found mismatched epochs.
  return std::unexpected(
      CoreError::ipc_error("owner replaced during catch-up handshake; retry the subscription"));
}

PageAnswer subscribe_since(const AppState& state, const PageCall& call) {
  const auto args = PageArgs::of(call);
  // A present value of the wrong type rejects the call with the reader's text as a JSON string.
  auto since = read_optional<std::uint64_t>(args, "since");
  if (!since) return reject_with_text(since.error());
  auto epoch = read_optional<std::string>(args, "epoch");
  if (!epoch) return reject_with_text(epoch.error());
  // The pairing of the two values is checked inside the adapter, not here.
  auto answer = adapter_subscribe_since(*state.session, *since, std::move(*epoch));
  if (!answer) return reject_with(answer.error());
  return PageAnswer{true, codec::to_text(*answer)};
}

}  // namespace launcher::app::bridge
