/*
 * Keeps the news cache on disk. Every operation turns a game, plus a flavour or digest where
 * needed, into a path under the root, checks those identities, then reads the whole file or
 * replaces it through commit_bytes. Readers turn a missing file into an empty answer and a
 * malformed one into an Io error, except the image refs, which fall back to an empty state on any
 * failure. Writers encode a document and pass it to commit_bytes, which stages the bytes, flushes
 * them, renames the stage over the target and flushes the directory. Images are hashed again on
 * every lookup, and a bad copy is deleted so that put_image can write it afresh.
 */
#include "news/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "catalog/safe_id.hpp"
#include "catalog/syntax.hpp"
#include "codec/codec.hpp"
#include "files/cap_dir_durable.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "install/stage_path.hpp"
#include "news/documents.hpp"
#include "news/ingest_lock.hpp"
#include "news/items.hpp"
#include "platform/full_flush.hpp"

namespace launcher::news {

namespace {

using files::IoError;
using files::UniqueFd;

// Puts the operation's context in front of the I/O error text, as in "news cache read failed:
// {error}". Every result is of kind Io.
CoreError news_io(std::string_view context, const IoError& error) {
  return CoreError::io(fmt::format("{}: {}", context, error.text()));
}

// Reads the file at `path` whole, or its first `limit` bytes when given. Documents of the cache
// are opened plainly; images pass their own flags.
files::IoResult<std::string> news_read_file(const std::filesystem::path& path, int flags = 0,
                                            std::optional<std::uint64_t> limit = std::nullopt,
                                            bool regular_only = false) {
  // O_CLOEXEC is always added to the caller's flags, so the descriptor is not inherited by
  // processes spawned later.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return std::unexpected(IoError::last_os_error());
  if (regular_only) {
    struct stat st {};
    // fstat inspects the descriptor that is already open, so the type tested is that of the file
    // actually read, not whatever the path may name afterwards.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os_error());
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(IoError(files::IoErrorKind::InvalidInput, "not a regular file"));
    }
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    std::size_t want = sizeof buffer;
    // With a limit, each request shrinks to what remains, so out never grows past the limit. With
    // limit 8,388,609 the loop reads 128 full buffers (8,388,608 bytes), then asks for 1 byte,
    // then want is 0 and the loop stops. A shorter file ends earlier, when read returns 0.
    if (limit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *limit - out.size()));
    if (want == 0) break;
    const ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      // A read interrupted by a signal is retried. Any other failure discards the bytes read so
      // far.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Keeps writing until every byte is taken, resuming after a partial write and retrying on EINTR.
std::expected<void, IoError> news_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Keeps only keys with digest syntax. When cap is given, each time is lowered to it: with cap
// 1,000 an entry of 1,500 is stored as 1,000 and an entry of 900 stays 900.
std::map<std::string, std::uint64_t> digest_keyed(const std::map<std::string, std::uint64_t>& in,
                                                  std::optional<std::uint64_t> cap) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [digest, seconds] : in) {
    if (!catalog::is_digest_syntax(digest)) continue;
    out.emplace(digest, cap ? std::min(seconds, *cap) : seconds);
  }
  return out;
}

}  // namespace

// A failure before the rename leaves the target untouched and removes the staged file. A failure
// after the rename reports an error even though the target already holds the new bytes.
std::expected<void, CoreError> commit_bytes(const std::filesystem::path& target,
                                            std::string_view bytes, std::string_view label) {
  const auto parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = files::create_dir_all_durable(parent); !made) {
      return std::unexpected(news_io("news dir create failed", made.error()));
    }
  }
  const auto stage = install::unique_stage_path(target);
  const auto fail_staged = [&](std::string_view context, const IoError& error) {
    ::unlink(stage.c_str());
    return std::unexpected(news_io(context, error));
  };
  {
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse or follow anything already at the
    // stage path.
    const UniqueFd fd(
        ::open(stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    // An existing file of that name is not ours to remove.
    if (!fd.valid())
      return std::unexpected(news_io("news stage write failed", IoError::last_os_error()));
    if (auto written = news_write_all(fd.get(), bytes); !written) {
      return fail_staged("news stage write failed", written.error());
    }
  }
  {
    // The staged file is opened again by name for the flush, after the writing descriptor was
    // closed at the end of the block above.
    const UniqueFd fd(::open(stage.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return fail_staged("news stage sync failed", IoError::last_os_error());
    if (auto flushed = platform::full_flush(fd.get()); !flushed) {
      return fail_staged("news stage sync failed", flushed.error());
    }
  }
  // The stage is renamed only after its data has been flushed. If the rename fails, the stage is
  // removed and the old target stays.
  if (::rename(stage.c_str(), target.c_str()) != 0) {
    return fail_staged(fmt::format("{} commit failed", label), IoError::last_os_error());
  }
  // The directory is flushed so that the rename itself is recorded. A bare file name has an empty
  // parent and resolves against the current directory.
  const auto dir = parent.empty() ? std::filesystem::path(".") : parent;
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) {
    return std::unexpected(
        news_io(fmt::format("{} directory sync failed", label), IoError::last_os_error()));
  }
  if (auto flushed = platform::full_flush(dir_fd.get()); !flushed) {
    return std::unexpected(
        news_io(fmt::format("{} directory sync failed", label), flushed.error()));
  }
  return {};
}

std::filesystem::path NewsStore::game_dir(std::string_view game) const {
  return root_ / game;
}

std::filesystem::path NewsStore::feed_path(std::string_view game) const {
  return game_dir(game) / feed_file_name;
}

std::filesystem::path NewsStore::refs_path(std::string_view game) const {
  return game_dir(game) / refs_file_name;
}

std::expected<std::filesystem::path, CoreError> NewsStore::sequence_path(
    std::string_view game, std::string_view flavor) const {
  // Both parts are checked because both become path parts: the game is a directory and the flavour
  // sits inside the file name sequence_{flavor}.json.
  if (!catalog::is_safe_id(game) || !catalog::is_safe_id(flavor)) {
    return std::unexpected(
        CoreError::io("news replay mark carries an invalid game or flavor identity"));
  }
  return game_dir(game) / fmt::format("sequence_{}.json", flavor);
}

std::expected<std::filesystem::path, CoreError> NewsStore::image_path(
    std::string_view game, std::string_view digest) const {
  if (!catalog::is_safe_id(game) || !catalog::is_digest_syntax(digest)) {
    return std::unexpected(CoreError::io("news cache carries an invalid image identity"));
  }
  return game_dir(game) / images_dir_name / digest;
}

// Checks run in this order: identity, read (a missing file means none), parse, schema, the game
// recorded inside the file, then the timestamp. Each failure is an Io error that names the game.
std::expected<std::optional<CachedFeed>, CoreError> NewsStore::load_cache(
    std::string_view game) const {
  if (!catalog::is_safe_id(game)) {
    return std::unexpected(CoreError::io("news cache carries an invalid game identity"));
  }
  auto bytes = news_read_file(feed_path(game));
  if (!bytes) {
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(news_io("news cache read failed", bytes.error()));
  }
  auto doc = codec::from_text<NewsCacheDoc>(*bytes);
  if (!doc) {
    return std::unexpected(
        CoreError::io(fmt::format("news cache for '{}' is corrupt: {}", game, doc.error().text())));
  }
  if (doc->schema != news_document_schema) {
    return std::unexpected(
        CoreError::io(fmt::format("news cache for '{}' has unknown schema {}", game, doc->schema)));
  }
  if (doc->game != game) {
    return std::unexpected(
        CoreError::io(fmt::format("news cache for '{}' binds a different game", game)));
  }
  if (doc->last_updated < 0) {
    return std::unexpected(
        CoreError::io(fmt::format("news cache for '{}' carries a negative timestamp", game)));
  }
  std::vector<catalog::NewsPublishItem> items;
  // Each item is checked with its index. A failing item is dropped instead of failing the whole
  // cache.
  for (std::size_t i = 0; i < doc->items.size(); ++i) {
    if (auto item = check_news_item(game, doc->items[i], i)) items.push_back(std::move(*item));
  }
  return CachedFeed{std::move(doc->game), std::move(doc->feed_url), newest_by_id(std::move(items)),
                    doc->last_updated};
}

std::expected<void, CoreError> NewsStore::save_cache(const CachedFeed& feed) const {
  // Always writes the current schema. The path comes from feed.game, and feed_path does not check
  // it.
  NewsCacheDoc doc{news_document_schema, feed.game, feed.feed_url, feed.last_updated, {}};
  doc.items.reserve(feed.items.size());
  for (const auto& item : feed.items) doc.items.push_back(codec::to_value(item));
  return commit_bytes(feed_path(feed.game), codec::to_text(doc), "news cache");
}

std::vector<std::string> NewsStore::cached_games() const {
  std::vector<std::string> games;
  std::error_code ec;
  // A missing or unreadable root gives an empty list. An error while iterating stops the walk and
  // keeps the games found so far.
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return games;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!catalog::is_safe_id(name)) continue;
    std::error_code file_ec;
    // A directory counts only when its feed.json is a regular file. An error while testing that
    // simply skips the entry.
    if (!std::filesystem::is_regular_file(it->path() / feed_file_name, file_ec)) continue;
    if (std::find(games.begin(), games.end(), name) == games.end())
      games.push_back(std::move(name));
  }
  std::sort(games.begin(), games.end());
  return games;
}

void NewsStore::persist_timestamp_clamp(CachedFeed& feed, std::uint64_t now) const {
  // now is capped at INT64_MAX before the cast back, so a huge now cannot turn into a negative
  // clamp.
  constexpr auto latest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto clamp = static_cast<std::int64_t>(std::min(now, latest));
  // For example, last_updated 1,500 with now 1,000 becomes 1,000. A time of 1,000 or less returns
  // at once.
  if (feed.last_updated <= clamp) return;
  feed.last_updated = clamp;
  // An ingest of this game is about to write a fresh feed: saving this copy could undo it.
  const auto lock = ingest_lock_for(game_dir(feed.game));
  // try_to_lock never waits. If an ingest holds the lock, only the in-memory copy is lowered.
  const std::unique_lock guard(*lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  const auto warn = [&](const CoreError& error) {
    spdlog::warn("[news] could not persist news cache timestamp clamp game={} error={}", feed.game,
                 error.message());
  };
  // The disk copy is reloaded and only its timestamp is changed, so items in feed that differ from
  // the disk are never written. A missing file, or a stored time already at or below the clamp,
  // means no write.
  auto stored = load_cache(feed.game);
  if (!stored) return warn(stored.error());
  if (!*stored || (*stored)->last_updated <= clamp) return;
  (*stored)->last_updated = clamp;
  if (auto saved = save_cache(**stored); !saved) warn(saved.error());
}

std::expected<std::optional<NewsSequenceMark>, CoreError> NewsStore::load_sequence_mark(
    std::string_view game, std::string_view flavor) const {
  // The identity is checked first, so a bad game or flavour fails before any read.
  auto path = sequence_path(game, flavor);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = news_read_file(*path);
  if (!bytes) {
    if (bytes.error().kind() == files::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(news_io("news replay mark read failed", bytes.error()));
  }
  auto doc = codec::from_text<NewsSequenceDoc>(*bytes);
  if (!doc) {
    return std::unexpected(
        CoreError::io(fmt::format("news replay mark for '{}' is corrupt", game)));
  }
  if (doc->schema != news_document_schema) {
    return std::unexpected(CoreError::io(
        fmt::format("news replay mark for '{}' has unknown schema {}", game, doc->schema)));
  }
  // The game and flavour recorded inside must both match the ones asked for, so a file placed
  // under another name is refused.
  if (doc->game != game || doc->flavor != flavor) {
    return std::unexpected(CoreError::io(
        fmt::format("news replay mark for '{}' binds a different game or flavor", game)));
  }
  if (!catalog::is_digest_syntax(doc->feed_digest)) {
    return std::unexpected(CoreError::io(
        fmt::format("news replay mark for '{}' carries a malformed feed digest", game)));
  }
  return NewsSequenceMark{doc->issued_at, std::move(doc->feed_digest), doc->sequence,
                          doc->authority_epoch};
}

std::expected<void, CoreError> NewsStore::save_sequence_mark(std::string_view game,
                                                             std::string_view flavor,
                                                             const NewsSequenceMark& mark) const {
  // The document is built before the path is checked. With an invalid identity, nothing is
  // written.
  const NewsSequenceDoc doc{news_document_schema, std::string(game), std::string(flavor),
                            mark.sequence,        mark.feed_digest,  mark.issued_at,
                            mark.authority_epoch};
  const auto bytes = codec::to_text(doc);
  auto path = sequence_path(game, flavor);
  if (!path) return std::unexpected(std::move(path.error()));
  return commit_bytes(*path, bytes, "news replay mark");
}

ImageRefState NewsStore::load_refs(std::string_view game) const {
  auto bytes = news_read_file(refs_path(game));
  // Any read failure, including a missing file, gives an empty state instead of an error. So does
  // a parse failure or an unknown schema.
  if (!bytes) return {};
  auto doc = codec::from_text<ImageRefsDoc>(*bytes);
  if (!doc || doc->schema != news_document_schema) return {};
  // Loaded times are not capped here. Only save_refs caps them, at its own now.
  return ImageRefState{digest_keyed(doc->refs, std::nullopt),
                       digest_keyed(doc->downloaded, std::nullopt)};
}

std::expected<void, CoreError> NewsStore::save_refs(std::string_view game,
                                                    const ImageRefState& state,
                                                    std::uint64_t now) const {
  const ImageRefsDoc doc{news_document_schema, digest_keyed(state.refs, now),
                         digest_keyed(state.downloaded, now)};
  return commit_bytes(refs_path(game), codec::to_text(doc), "news image refs");
}

std::expected<std::optional<std::filesystem::path>, CoreError> NewsStore::verified_image_path(
    std::string_view game, std::string_view digest) const {
  // Errors come only from an invalid identity. Every problem with the file itself turns into none.
  auto path = image_path(game, digest);
  if (!path) return std::unexpected(std::move(path.error()));
  // Never through a link, never blocking on a special file, never more than an image may hold.
  auto bytes = news_read_file(*path, O_NOFOLLOW | O_NONBLOCK, image_size_limit + 1,
                              /*regular_only=*/true);
  // A file that is missing, is a symbolic link, is not regular or cannot be read is logged but
  // left in place.
  if (!bytes) {
    spdlog::warn("[news] cached news image is unavailable path={} error={}", path->string(),
                 bytes.error().text());
    return std::nullopt;
  }
  // The size test runs first, so an oversized file is never hashed. A file of exactly
  // image_size_limit bytes passes when its hash matches.
  if (bytes->size() <= image_size_limit && catalog::sha256_hex(*bytes) == digest) {
    return std::move(*path);
  }
  // A failed removal is only logged. The answer is none either way.
  if (::unlink(path->c_str()) != 0) {
    spdlog::warn("[news] could not remove invalid cached news image path={} error={}",
                 path->string(), IoError::last_os_error().text());
  }
  return std::nullopt;
}

std::expected<bool, CoreError> NewsStore::put_image(std::string_view game, std::string_view digest,
                                                    std::string_view bytes) const {
  auto path = image_path(game, digest);
  if (!path) return std::unexpected(std::move(path.error()));
  // The lookup deletes a mismatching copy first, so the commit below writes a fresh file. Any
  // other answer of none also leads to a write.
  auto present = verified_image_path(game, digest);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return false;
  if (auto written = commit_bytes(*path, bytes, "news image"); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return true;
}

}  // namespace launcher::news
