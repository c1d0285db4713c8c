// The news cache of the data root: one directory per game holding its last accepted feed
// ("feed.json"), the image bookkeeping ("image_refs.json"), one replay mark per signing flavour
// ("sequence_{flavor}.json") and the images, each named by its SHA-256 ("images/{digest}").
//
// The store holds nothing but its root: every operation reads or writes the disk, and every file
// is replaced whole by `commit_bytes`, so a reader sees the old content or the new, never a part.
// Any thread. The store takes no lock of its own, except that the timestamp clamp saves only
// under the game's ingest lock (ingest_lock.hpp), so it never writes over a newer ingest.
//
// Errors are `Io` (file and identity failures) or `Serialization`; warnings are logged with the
// fields named in each operation.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/signed_extras.hpp"
#include "error.hpp"

namespace launcher::news {

inline constexpr std::string_view news_dir_name = "news";
inline constexpr std::string_view feed_file_name = "feed.json";
inline constexpr std::string_view refs_file_name = "image_refs.json";
inline constexpr std::string_view images_dir_name = "images";
// The most bytes an image may have; nothing longer is fetched, stored or read back.
inline constexpr std::uint64_t image_size_limit = 8'388'608;

struct CachedFeed {
  std::string game;
  std::string feed_url;
  std::vector<catalog::NewsPublishItem> items;
  std::int64_t last_updated = 0;  // Unix seconds, never negative
  friend bool operator==(const CachedFeed&, const CachedFeed&) = default;
};

// The replay mark of one (game, flavour): what the last accepted signed feed carried.
struct NewsSequenceMark {
  std::optional<std::uint64_t> issued_at;
  std::string feed_digest;
  std::uint64_t sequence = 0;
  std::uint64_t authority_epoch = 0;
  friend bool operator==(const NewsSequenceMark&, const NewsSequenceMark&) = default;
};

// Digest to Unix seconds: when an accepted feed last named the image, and when it was fetched.
struct ImageRefState {
  std::map<std::string, std::uint64_t> refs;
  std::map<std::string, std::uint64_t> downloaded;
  friend bool operator==(const ImageRefState&, const ImageRefState&) = default;
};

// Stages "{name}.tmp.{pid}-{nanos}-{n}" beside `target` (creating the parent levels durably),
// flushes it, renames it over the target and flushes the directory. `label` names the written
// thing in the rename and directory-flush failures ("{label} commit failed: {error}").
std::expected<void, CoreError> commit_bytes(const std::filesystem::path& target,
                                            std::string_view bytes, std::string_view label);

class NewsStore {
 public:
  explicit NewsStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // Paths; the game is not checked by the first three.
  std::filesystem::path game_dir(std::string_view game) const;
  std::filesystem::path feed_path(std::string_view game) const;
  std::filesystem::path refs_path(std::string_view game) const;
  // `Io` "news replay mark carries an invalid game or flavor identity".
  std::expected<std::filesystem::path, CoreError> sequence_path(std::string_view game,
                                                                std::string_view flavor) const;
  // `Io` "news cache carries an invalid image identity" unless the game is a safe id and the
  // digest 64 lowercase hex characters.
  std::expected<std::filesystem::path, CoreError> image_path(std::string_view game,
                                                             std::string_view digest) const;

  // None without "feed.json". Items that fail the item checks are dropped, one kept per id.
  std::expected<std::optional<CachedFeed>, CoreError> load_cache(std::string_view game) const;
  std::expected<void, CoreError> save_cache(const CachedFeed& feed) const;
  // The safe-id directories holding a regular "feed.json", in byte order; never fails.
  std::vector<std::string> cached_games() const;
  // Lowers a `last_updated` ahead of `now` in `feed`, and in "feed.json" when the game's ingest
  // lock is free and the stored time is still ahead; a failed save is logged ("could not persist
  // news cache timestamp clamp", game, error).
  void persist_timestamp_clamp(CachedFeed& feed, std::uint64_t now) const;

  std::expected<std::optional<NewsSequenceMark>, CoreError> load_sequence_mark(
      std::string_view game, std::string_view flavor) const;
  std::expected<void, CoreError> save_sequence_mark(std::string_view game, std::string_view flavor,
                                                    const NewsSequenceMark& mark) const;

  // Empty when missing or unusable; entries keyed by anything but a digest are dropped.
  ImageRefState load_refs(std::string_view game) const;
  // Writes the digest-keyed entries, each time capped at `now`.
  std::expected<void, CoreError> save_refs(std::string_view game, const ImageRefState& state,
                                           std::uint64_t now) const;

  // The image's path when its file is a regular file of at most `image_size_limit` bytes hashing
  // to the digest. Otherwise none: an unreadable file is logged ("cached news image is
  // unavailable", path, error); a mismatching or oversized one is removed (a failed removal is
  // logged: "could not remove invalid cached news image", path, error).
  std::expected<std::optional<std::filesystem::path>, CoreError> verified_image_path(
      std::string_view game, std::string_view digest) const;
  // Writes the bytes (whose digest the caller has checked) unless a verified copy is present;
  // true when it wrote.
  std::expected<bool, CoreError> put_image(std::string_view game, std::string_view digest,
                                           std::string_view bytes) const;
  // Forgets references older than 30 days (or ahead of `now`) with their files, drops download
  // records without a reference, and sweeps untracked files of "images" by age. Never fails;
  // problems are logged.
  std::expected<void, CoreError> prune_images(std::string_view game, ImageRefState& state,
                                              std::uint64_t now) const;

 private:
  std::filesystem::path root_;
};

}  // namespace launcher::news
