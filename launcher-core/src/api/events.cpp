/*
 * Reads and writes the event union `CoreEvent` and its content-free `Heartbeat` kind by hand, then
 * instantiates the record codecs that the header declares extern. Reading passes the tag layout to
 * read_adjacently_tagged, which calls back with the kind's index. One callback reads that kind's
 * content through read_content. The other handles a tag that has no content, and it accepts only
 * Heartbeat. Writing emits "type" from core_event_kinds, and then "data" for every kind except
 * Heartbeat.
 */
#include "api/events.hpp"

#include "codec/tagged.hpp"

namespace launcher::codec {
namespace {

constexpr std::string_view kExpectation = "adjacently tagged enum CoreEvent";
constexpr std::string_view kHeartbeatExpectation = "unit variant CoreEvent::Heartbeat";
// Heartbeat must stay the last alternative of CoreEvent. With fourteen kinds this is 13; moving it
// would make the missing-content rule accept some other kind.
constexpr std::size_t kHeartbeat = std::variant_size_v<api::CoreEvent> - 1;

// Reads the content of the kind at `index` with that kind's codec.
template <class S, std::size_t... I>
ReadResult<api::CoreEvent> read_content(std::size_t index, S& src, std::index_sequence<I...>) {
  // This placeholder failure stays only if `index` matches no alternative; otherwise the one
  // matching lambda overwrites it.
  ReadResult<api::CoreEvent> out = fail("");
  (
      [&] {
        if (I != index) return;
        using Kind = std::variant_alternative_t<I, api::CoreEvent>;
        auto content = Codec<Kind>::read(src);
        if (content) {
          out = api::CoreEvent(std::in_place_index<I>, std::move(*content));
        } else {
          out = std::unexpected(std::move(content.error()));
        }
      }(),
      ...);
  return out;
}

}  // namespace

template <class S>
ReadResult<api::Heartbeat> Codec<api::Heartbeat>::read(S& src) {
  auto token = src.peek();
  if (!token) return std::unexpected(token.error());
  // Only an explicit null counts as Heartbeat content; any other token fails with an error naming
  // the unit variant.
  if (*token != Token::null) return std::unexpected(src.invalid_type(kHeartbeatExpectation));
  if (auto r = src.read_null(); !r) return std::unexpected(r.error());
  return api::Heartbeat{};
}

template <class S>
ReadResult<api::CoreEvent> Codec<api::CoreEvent>::read(S& src) {
  const TaggedLayout layout{"type", "data", kExpectation, api::core_event_kinds};
  constexpr auto kinds = std::make_index_sequence<std::variant_size_v<api::CoreEvent>>{};
  return read_adjacently_tagged<api::CoreEvent>(
      src, layout,
      [&](std::size_t index, auto& source) { return read_content(index, source, kinds); },
      [](std::size_t index) -> ReadResult<api::CoreEvent> {
        // A tag with no content is complete only for Heartbeat. For example, {"type":"LockLost"}
        // fails as missing "data".
        if (index == kHeartbeat) return api::CoreEvent(api::Heartbeat{});
        return fail(msg::missing_field("data"));
      });
}

template <class K>
void Codec<api::CoreEvent>::write(K& sink, const api::CoreEvent& event) {
  sink.begin_object();
  sink.key("type");
  sink.string(api::kind_name(event));
  std::visit(
      [&](const auto& content) {
        using Kind = std::decay_t<decltype(content)>;
        // Heartbeat writes only its tag, so its frame is {"type":"Heartbeat"}.
        if constexpr (!std::is_same_v<Kind, api::Heartbeat>) {
          sink.key("data");
          Codec<Kind>::write(sink, content);
        }
      },
      event);
  sink.end_object();
}

// These are the only sources and sinks instantiated; using another one needs its own line here.
template ReadResult<api::Heartbeat> Codec<api::Heartbeat>::read(TextSource&);
template ReadResult<api::Heartbeat> Codec<api::Heartbeat>::read(TreeSource&);
template ReadResult<api::CoreEvent> Codec<api::CoreEvent>::read(TextSource&);
template ReadResult<api::CoreEvent> Codec<api::CoreEvent>::read(TreeSource&);
template void Codec<api::CoreEvent>::write(TextSink&, const api::CoreEvent&);
template void Codec<api::CoreEvent>::write(ValueSink&, const api::CoreEvent&);

}  // namespace launcher::codec

// Heartbeat and CoreEvent are absent from this list because they are instantiated explicitly
// above.
LAUNCHER_CODEC_INSTANTIATE(launcher::api::InstanceStarted);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::InstanceStopped);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::InstanceCrashed);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::DownloadProgress);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::UpdateAvailable);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::UpdateInstalled);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::VerificationMismatch);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::NewsUpdated);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SettingsChanged);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SelfUpdateStatus);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::ReconciliationComplete);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::LockLost);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SubscriptionGap);
LAUNCHER_CODEC_INSTANTIATE(launcher::api::SequencedEvent);
