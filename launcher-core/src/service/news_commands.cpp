// "fetch_news", "get_news" and "get_important": which games' feeds are fetched, from where and
// under which trust, and on which thread the news engine runs. The engine itself (fetch,
// verification, replay marks, merge, images, selection) is the news module's.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "catalog/now_unix.hpp"
#include "catalog/safe_id.hpp"
#include "files/io_error.hpp"
#include "install/manifest_cache.hpp"
#include "install/overlay_fetcher.hpp"
#include "news/fetch.hpp"
#include "news/ingest.hpp"
#include "news/items.hpp"
#include "news/selection.hpp"
#include "news/store.hpp"
#include "service/default_core_service.hpp"
#include "settings/file_text.hpp"
#include "sync/own_thread.hpp"
#include "text/utf8_lossy.hpp"
#include "trust/anchor.hpp"
#include "trust/store.hpp"
#include "trust/supplied_key.hpp"

namespace launcher::service {

namespace {

// Entity named in NotFound when a game has no usable feed.
constexpr std::string_view news_feed_entity = "news-feed";
// Version given to a trust anchor built from a key that the fixture supplies.
constexpr std::uint32_t news_fixture_anchor_version = 1;

// Unix seconds as unsigned. fetch_news reads it once and shares the value across every game it
// fetches.
std::uint64_t news_clock() {
  return static_cast<std::uint64_t>(catalog::now_unix());
}

CoreError news_store_missing() {
  return CoreError::io("news store not configured");
}

// The news store sits in the news directory under data_dir. Without data_dir, each caller fails
// with Io "news store not configured".
std::expected<news::NewsStore, CoreError> news_store_of(const CoreServiceSetup& setup) {
  if (!setup.data_dir) return std::unexpected(news_store_missing());
  return news::NewsStore(*setup.data_dir / news::news_dir_name);
}

// Runs one game's news work on a thread of its own and waits for it; a thread that cannot start,
// or work that ends by an exception, gives Io "news runtime failed: {}".
template <class Body>
std::expected<news::FetchStats, CoreError> on_news_thread(Body body) {
  return sync::run_on_own_thread<news::FetchStats>(
      "news", std::move(body), [](std::string_view what) {
        return CoreError::io(fmt::format("news runtime failed: {}", what));
      });
}

// symlink_status does not follow links, so a symlink to a directory is skipped. A status error
// also yields a type other than directory and skips the entry.
bool is_plain_directory(const std::filesystem::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == std::filesystem::file_type::directory;
}

// Names are decoded lossily, so a non-UTF-8 name still reaches is_safe_id as text.
std::string entry_name(const std::filesystem::directory_entry& entry) {
  return text::utf8_lossy(entry.path().filename().string());
}

// The error code's value is rendered through the errno text.
std::string os_text(const std::error_code& ec) {
  return files::IoError::from_errno(ec.value()).text();
}

// The installed games with at least one cached manifest in some channel, in byte order.
std::expected<std::vector<std::string>, CoreError> discover_news_games(
    const install::InstallStore& store) {
  std::vector<std::string> games;
  std::error_code ec;
  std::filesystem::directory_iterator listing(store.root(), ec);
  // A missing install root means no games, not an error. Any other open error skips the loop and
  // is reported after it.
  if (ec == std::errc::no_such_file_or_directory) return games;
  for (; !ec && listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    const auto game = entry_name(*listing);
    // Entries that are not safe ids or real directories are skipped silently. A channel listing
    // that fails to open or stops with an error is likewise dropped without a report.
    if (!catalog::is_safe_id(game) || !is_plain_directory(*listing)) continue;
    std::error_code channel_ec;
    std::filesystem::directory_iterator channels(listing->path(), channel_ec);
    for (; !channel_ec && channels != std::filesystem::directory_iterator();
         channels.increment(channel_ec)) {
      const auto channel = entry_name(*channels);
      if (!catalog::is_safe_id(channel) || !is_plain_directory(*channels)) continue;
      auto cached = store.cached_manifests(game, channel);
      if (!cached) return std::unexpected(std::move(cached.error()));
      // One channel with a cached manifest is enough; the break keeps the game from being listed
      // twice.
      if (!cached->empty()) {
        games.push_back(game);
        break;
      }
    }
  }
  // ec also carries an increment failure partway through, which discards the games found so far.
  if (ec) {
    return std::unexpected(
        CoreError::io(fmt::format("news game discovery failed: {}", os_text(ec))));
  }
  // Sorted because directory iteration order is unspecified.
  std::sort(games.begin(), games.end());
  return games;
}

// The feed URL of the game's cached manifest with the highest release sequence over its
// channels (the first listed on a tie).
std::expected<std::string, CoreError> news_feed_url_for(const install::InstallStore& store,
                                                        const std::string& game) {
  std::error_code ec;
  std::filesystem::directory_iterator channels(store.root() / game, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    return std::unexpected(CoreError::not_found(std::string(news_feed_entity), game));
  }
  if (ec) {
    return std::unexpected(CoreError::io(fmt::format("news channel scan failed: {}", os_text(ec))));
  }
  // A candidate is loaded only if its sequence beats the best so far, so on equal sequences the
  // first one reached wins. For sequences 3, 5, 5, the first 5 is kept.
  std::optional<std::uint64_t> chosen_sequence;
  std::string feed_url;
  // An increment error ends the scan quietly with whatever has been chosen.
  for (; !ec && channels != std::filesystem::directory_iterator(); channels.increment(ec)) {
    const auto channel = entry_name(*channels);
    if (!catalog::is_safe_id(channel) || !is_plain_directory(*channels)) continue;
    auto cached = store.cached_manifests(game, channel);
    if (!cached) return std::unexpected(std::move(cached.error()));
    for (const auto& entry : *cached) {
      if (chosen_sequence && entry.release_sequence <= *chosen_sequence) continue;
      auto loaded = store.load_cached_manifest_in(game, channel, entry.digest, false);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      // A cached entry that loads as empty is skipped without setting the sequence, so an older
      // loadable manifest can still be chosen.
      if (!*loaded) continue;
      chosen_sequence = entry.release_sequence;
      feed_url = (*loaded)->manifest.news.feed_url;
    }
  }
  // No loadable manifest in any channel is the same NotFound as a missing game directory.
  if (!chosen_sequence) {
    return std::unexpected(CoreError::not_found(std::string(news_feed_entity), game));
  }
  return feed_url;
}

// Saturating add: the maximum plus any positive count stays at the maximum instead of wrapping to
// a small number.
std::uint64_t news_count_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

void add_news_stats(api::FetchNewsResponse& total, const news::FetchStats& stats) {
  total.new_items = news_count_sum(total.new_items, stats.new_items);
  total.images = news_count_sum(total.images, stats.images);
  total.skipped = news_count_sum(total.skipped, stats.skipped);
  // last_updated is the latest value over all games, not a sum.
  total.last_updated = std::max(total.last_updated, stats.last_updated);
}

// The first field is taken as the system's description; an error with no fields falls back to its
// message.
std::string system_text(const CoreError& error) {
  return error.fields().empty() ? error.message() : error.fields().front();
}

// The development road: a local feed and sidecar verified under the request's anchor or the
// development test anchor, then ingested as if fetched.
Result<api::FetchNewsResponse> fetch_news_from_fixture(const DefaultCoreService& service,
                                                       const api::FetchNewsRequest& request) {
  const auto& setup = service.setup();
  const auto& fixture = *request.feed_fixture;
  // The game checks come before the dev-mode refusal. Outside dev mode, a missing or bad game is
  // still reported as such.
  if (!request.game) {
    return std::unexpected(
        news::invalid_arg(news::fetch_command, "game is required with fixture feed input"));
  }
  const std::string& game = *request.game;
  if (auto checked = news::check_game_selector(news::fetch_command, game); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!setup.dev_mode) {
    return std::unexpected(news::invalid_arg(
        news::fetch_command, "fixture feed input is dev-only; refused in production mode"));
  }
  auto store = news_store_of(setup);
  if (!store) return std::unexpected(std::move(store.error()));
  auto feed = settings::read_file_bytes(fixture.feed_path);
  if (!feed) {
    return std::unexpected(
        CoreError::io(fmt::format("fixture feed read failed: {}", system_text(feed.error()))));
  }
  auto sidecar = settings::read_file_bytes(fixture.sig_path);
  if (!sidecar) {
    return std::unexpected(CoreError::io(
        fmt::format("fixture sidecar read failed: {}", system_text(sidecar.error()))));
  }
  // A malformed key pair is refused. An empty result means the fixture gave no key, which falls
  // back to the development test anchor once the dev gate passes.
  auto key = trust::supplied_key(fixture.key_id, fixture.public_key_hex);
  if (!key) {
    return std::unexpected(news::invalid_arg(news::fetch_command, std::string(key.error())));
  }
  std::optional<trust::TrustAnchor> anchor;
  if (*key) {
    auto made = trust::TrustAnchor::make((*key)->key_id, (*key)->public_key_hex,
                                         news_fixture_anchor_version);
    if (!made) {
      return std::unexpected(news::invalid_arg(
          news::fetch_command,
          fmt::format("unusable fixture trust anchor: {}", made.error().reason())));
    }
    anchor = std::move(*made);
  } else {
    auto gate = service.pass_dev_gate(news::fetch_command);
    if (!gate) return std::unexpected(std::move(gate.error()));
    anchor = trust::dev_test_anchor(*gate);
  }
  // The chosen anchor is the only root of a genesis store, which verifies the feed against the
  // expected game.
  const auto trust_store = trust::TrustStoreCore::genesis(std::move(*anchor));
  auto verified = trust_store.verify_news(*feed, *sidecar, trust::ExpectedNews::for_game(game));
  if (!verified) {
    return std::unexpected(news::invalid_arg(
        news::fetch_command, fmt::format("fixture feed rejected ({})", verified.error().reason())));
  }
  const auto now = news_clock();
  const auto feed_url = fmt::format("dev-fixture://{}", game);
  news::FetcherBuilder build_fetcher;
  // With an image overlay dir, images are served from that directory and the requested list is
  // ignored. Otherwise the configured fetch settings build the fetcher.
  if (fixture.image_overlay_dir) {
    build_fetcher =
        [dir = std::filesystem::path(*fixture.image_overlay_dir)](const std::vector<std::string>&)
        -> std::expected<std::unique_ptr<install::ArtifactFetch>, CoreError> {
      return std::make_unique<install::OverlayFetcher>(dir);
    };
  } else {
    build_fetcher = news::build_news_fetcher(setup.fetch);
  }
  // The lambda captures by reference, which relies on on_news_thread waiting for the thread before
  // it returns.
  auto stats = on_news_thread([&] {
    return news::ingest_authenticated(*store, game, feed_url, verified->news, now, build_fetcher);
  });
  if (!stats) return std::unexpected(std::move(stats.error()));
  api::FetchNewsResponse response;
  add_news_stats(response, *stats);
  return response;
}

}  // namespace

Result<api::FetchNewsResponse> DefaultCoreService::fetch_news(
    const api::FetchNewsRequest& request) {
  // The fixture road skips the data_dir and install-root checks made here; it needs only the news
  // store.
  if (request.feed_fixture) return fetch_news_from_fixture(*this, request);
  if (!setup_.data_dir) return std::unexpected(news_store_missing());
  const auto installs = install_store();
  if (!installs) return std::unexpected(CoreError::io("install root not configured"));

  std::vector<std::string> games;
  // A named game is only checked as a selector, not against installed games. news_feed_url_for
  // then gives NotFound if it has no feed.
  if (request.game) {
    if (auto checked = news::check_game_selector(news::fetch_command, *request.game); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    games.push_back(*request.game);
  } else {
    auto found = discover_news_games(*installs);
    if (!found) return std::unexpected(std::move(found.error()));
    games = std::move(*found);
  }
  api::FetchNewsResponse total;
  // With no games, zero counts return before the trust store is opened.
  if (games.empty()) return total;

  const auto now = news_clock();
  // The production trust store is opened once for all games. Its failure is reported as
  // InvalidArgument, not Io.
  auto trust = trust::ProductionTrustStore::open(*setup_.data_dir);
  if (!trust) {
    return std::unexpected(news::invalid_arg(
        news::fetch_command,
        fmt::format("news trust store unavailable ({})", trust.error().reason())));
  }
  const news::NewsStore store(*setup_.data_dir / news::news_dir_name);
  const auto build_fetcher = news::build_news_fetcher(setup_.fetch);
  // Games run one after another, each on a thread of its own. The first failing game ends the
  // command and discards the totals gathered so far.
  for (const auto& game : games) {
    auto feed_url = news_feed_url_for(*installs, game);
    if (!feed_url) return std::unexpected(std::move(feed_url.error()));
    auto stats = on_news_thread([&] {
      return news::fetch_game(store, game, *feed_url, trust->store,
                              trust::ExpectedNews::for_game(game), build_fetcher, now);
    });
    if (!stats) return std::unexpected(std::move(stats.error()));
    add_news_stats(total, *stats);
  }
  return total;
}

Result<api::GetNewsResponse> DefaultCoreService::get_news(const api::GetNewsRequest& request) {
  auto store = news_store_of(setup_);
  if (!store) return std::unexpected(std::move(store.error()));
  auto selected = news::select_news_with_status(*store, request.game, request.limit, news_clock());
  if (!selected) return std::unexpected(std::move(selected.error()));
  // The response's boolean field is always set to true here.
  return api::GetNewsResponse{std::move(selected->items), true, selected->last_updated};
}

Result<api::GetImportantResponse> DefaultCoreService::get_important(
    const api::GetImportantRequest& request) {
  auto store = news_store_of(setup_);
  if (!store) return std::unexpected(std::move(store.error()));
  auto selected = news::select_important(*store, request.game, news_clock());
  if (!selected) return std::unexpected(std::move(selected.error()));
  return api::GetImportantResponse{std::move(*selected)};
}

}  // namespace launcher::service
