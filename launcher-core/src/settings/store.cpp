#include "settings/store.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "api/settings_patch.hpp"
#include "api/settings_validation.hpp"
#include "files/durable_file.hpp"
#include "files/unique_fd.hpp"
#include "platform/full_flush.hpp"
#include "settings/file_text.hpp"
#include "settings/import.hpp"

namespace launcher::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view primary_temp_name = "settings.json.tmp";
constexpr std::string_view backup_temp_name = "settings.json.bak.tmp";
// An earlier launcher's settings, looked for in the process's working directory.
constexpr std::string_view legacy_relative_path = "settings.json";

// The text an I/O failure shows in a log line: the system's message, without the variant's prefix.
const std::string& io_text(const CoreError& error) {
  return error.fields().front();
}

// A settings document from its text: parsed, then validated.
std::expected<api::LauncherSettings, CoreError> parse_valid(std::string_view text) {
  auto parsed = api::parse_settings_document(text);
  if (!parsed) return std::unexpected(CoreError::serialization(parsed.error().text()));
  if (auto valid = api::validate_launcher_settings_doc(*parsed); !valid) {
    return std::unexpected(valid.error());
  }
  return std::move(*parsed);
}

// The file's bytes when they are a valid settings document; nothing on any failure.
std::optional<std::string> read_valid_generation(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes || !parse_valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Copies the file's bytes and permission bits over `to`, replacing it.
std::expected<void, CoreError> copy_with_mode(const fs::path& from, const fs::path& to) {
  files::UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.valid()) return std::unexpected(CoreError::from_errno(errno));
  struct stat status {};
  if (::fstat(source.get(), &status) != 0) return std::unexpected(CoreError::from_errno(errno));
  const mode_t mode = status.st_mode & 07777;
  files::UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!target.valid()) return std::unexpected(CoreError::from_errno(errno));
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CoreError::from_errno(errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(target.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(CoreError::from_errno(errno));
      }
      done += w;
    }
  }
  if (::fchmod(target.get(), mode) != 0) return std::unexpected(CoreError::from_errno(errno));
  return {};
}

// Writes `bytes` to a fresh temporary named after `temp_name` and renames it over `target`.
std::expected<void, CoreError> replace_document(const fs::path& dir, std::string_view temp_name,
                                                const fs::path& target, std::string_view bytes) {
  auto temporary = files::stage_temporary(dir, temp_name, bytes);
  if (!temporary) return std::unexpected(temporary.error());
  return files::replace_with(*temporary, target);
}

}  // namespace

void SettingsStore::preserve_corruption_evidence() const {
  const fs::path evidence = evidence_path();
  if (auto copied = copy_with_mode(primary_path(), evidence); !copied) {
    spdlog::warn("Could not preserve settings corruption evidence: {}", io_text(copied.error()));
    return;
  }
  files::UniqueFd copy(::open(evidence.c_str(), O_RDONLY | O_CLOEXEC));
  if (copy.valid()) (void)platform::full_flush(copy.get());
}

LoadedSettings SettingsStore::load_inner(const SettingsLock* held) const {
  const fs::path primary = primary_path();
  const fs::path backup = backup_path();

  if (has_metadata(primary)) {
    if (auto text = read_file_text(primary); !text) {
      spdlog::warn("Failed to read settings.json: {}. Preserving corruption evidence",
                   io_text(text.error()));
      preserve_corruption_evidence();
    } else if (auto settings = parse_valid(*text); !settings) {
      spdlog::warn("settings.json unusable: {}. Preserving corruption evidence",
                   settings.error().message());
      preserve_corruption_evidence();
    } else {
      settings->degraded.reset();
      return {std::move(*settings), false};
    }
  }

  if (has_metadata(backup)) {
    // A backup that cannot be used is passed over silently and keeps no evidence.
    if (auto text = read_file_text(backup)) {
      if (auto settings = parse_valid(*text)) {
        spdlog::warn("Loaded last-good settings from backup (.bak). Operating degraded.");
        settings->degraded = true;
        return {std::move(*settings), true};
      }
    }
  }

  if (has_metadata(legacy_relative_path)) {
    if (auto imported = import_legacy_settings(legacy_relative_path)) {
      spdlog::info("Migrated legacy settings from CWD settings.json");
      // A failed save leaves the imported values in effect for this run; the next load imports
      // them again.
      if (held != nullptr) {
        (void)save_locked(*imported, *held);
      } else {
        (void)save(*imported);
      }
      imported->degraded.reset();
      return {std::move(*imported), false};
    }
  }

  LoadedSettings defaults{api::default_settings(), false};
  if (has_metadata(primary) || has_metadata(backup)) {
    defaults.settings.degraded = true;
    defaults.fallback = true;
  }
  return defaults;
}

std::expected<void, CoreError> SettingsStore::save(const api::LauncherSettings& settings) const {
  if (auto valid = api::validate_launcher_settings_doc(settings); !valid) return valid;
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  return save_locked(settings, *held);
}

std::expected<void, CoreError> SettingsStore::save_locked(const api::LauncherSettings& settings,
                                                          const SettingsLock&) const {
  if (auto valid = api::validate_launcher_settings_doc(settings); !valid) return valid;
  api::LauncherSettings stored = settings;
  stored.degraded.reset();
  const std::string bytes = api::settings_document(stored);

  // The backup receives the previous valid generation; a valid backup is kept when the primary is
  // not valid; with neither, the new content, so that a valid backup exists afterwards.
  std::optional<std::string> backup_content = read_valid_generation(primary_path());
  if (!backup_content && !read_valid_generation(backup_path())) backup_content = bytes;
  if (backup_content) {
    if (auto r = replace_document(dir_, backup_temp_name, backup_path(), *backup_content); !r) {
      return r;
    }
  }
  if (auto r = replace_document(dir_, primary_temp_name, primary_path(), bytes); !r) return r;
  return files::flush_directory(dir_);
}

std::expected<UpdatedSettings, CoreError> SettingsStore::update(
    api::SetSettingsRequest patch) const {
  if (auto valid = api::validate_set_settings_patch(patch); !valid) {
    return std::unexpected(valid.error());
  }
  auto held = lock();
  if (!held) return std::unexpected(held.error());
  if (patch.per_game) {
    for (const auto& [game, entry] : *patch.per_game) {
      if (auto valid = entry.validate(game); !valid) return std::unexpected(valid.error());
    }
  }
  UpdatedSettings out{load_inner(&*held).settings, {}};
  api::LauncherSettings& settings = out.settings;
  out.updated_keys = api::apply_settings_patch(settings, std::move(patch));
  if (auto saved = save_locked(settings, *held); !saved) return std::unexpected(saved.error());
  return out;
}

}  // namespace launcher::settings
