/*
 * Decides who serves a data root. `acquire_with_pre_election` tries the owner lock once, and only
 * under lock contention consults the pre-election observer before retrying.
 * `bootstrap_decision_as` looks for self-update traces in the data root. With them, it maps the
 * recovery outcome through `decide` and `from_journal` to serve, relaunch, supervised or an error.
 * Without them, it seeds a first install. `relaunch` and `verify_generation_self_as` compare paths
 * only after `canonical_existing` has resolved links, so that two spellings of one directory
 * compare equal.
 */
#include "owner/election.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "owner/detached_spawn.hpp"
#include "owner/document_text.hpp"
#include "platform/current_exe.hpp"
#include "text/utf8_lossy.hpp"

namespace launcher::owner {
namespace {

namespace fs = std::filesystem;
using selfupdate::RecoveryOutcome;
using OutcomeKind = selfupdate::RecoveryOutcome::Kind;
using selfupdate::BootstrapServices;
using selfupdate::SelfUpdateLayout;

// Either file existing directly in the data root sends the decision down the self-update recovery
// path.
constexpr std::string_view self_update_journal_name = "self-update-journal.json";
constexpr std::string_view generation_pointer_name = "current-generation.json";

// Any failure of `canonical` yields nullopt, including a path that does not exist.
std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// Whether `path` is `base` or lies below it, component by component.
bool lies_under(const fs::path& path, const fs::path& base) {
  auto inner = path.begin();
  // Components are compared one by one, never as a string prefix. With base "/a/b", "/a/b/c" and
  // "/a/b" lie under it, but "/a/bc" does not, because "bc" differs from "b".
  for (auto outer = base.begin(); outer != base.end(); ++outer, ++inner) {
    // Iterating "/a/b/" ends with an empty element. Skipping it lets "/a/b/" accept "/a/b".
    if (outer->empty() && std::next(outer) == base.end()) break;  // a trailing separator
    if (inner == path.end() || *inner != *outer) return false;
  }
  return true;
}

bool is_file(const fs::path& path) {
  // `stat` follows links, so a link to a regular file counts as a file. Any `stat` failure counts
  // as not a file.
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::uint64_t now_unix() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch clamps to 0 instead of wrapping in the unsigned result.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// The running executable, or an empty path when the system cannot tell.
fs::path running_executable() {
  auto exe = platform::current_exe();
  return exe ? *exe : fs::path();
}

// A journal read error is propagated, and an absent journal becomes `SelfUpdateBlocked` with
// `lost`. The source and target selections relaunch into the journal's matching side. `decide`
// calls this only with three kinds, so `default` handles only `target_supervised`, which runs the
// target under supervision.
std::expected<BootstrapDecision, CoreError> from_journal(const SelfUpdateLayout& layout,
                                                         BootstrapServices& services,
                                                         const RecoveryOutcome& outcome,
                                                         const fs::path& executable,
                                                         std::string_view lost) {
  auto journal = services.read_journal(layout, now_unix());
  if (!journal) return std::unexpected(journal.error());
  if (!*journal) return std::unexpected(CoreError::self_update_blocked(std::string(lost)));
  switch (outcome.kind) {
    case OutcomeKind::source_selected:
      return relaunch((*journal)->source, outcome.text, executable, services);
    case OutcomeKind::target_selected:
      return relaunch((*journal)->target, outcome.text, executable, services);
    default:
      return supervised((*journal)->target, outcome.text, services);
  }
}

std::expected<BootstrapDecision, CoreError> decide(const SelfUpdateLayout& layout,
                                                   BootstrapServices& services,
                                                   const RecoveryOutcome& outcome,
                                                   const fs::path& executable) {
  // Only `active_selected` uses the generation pointer. The other two selections and the
  // supervised target need the journal.
  switch (outcome.kind) {
    case OutcomeKind::active_selected: {
      auto pointer = services.read_pointer(layout);
      if (!pointer) return std::unexpected(pointer.error());
      if (!*pointer) {
        return std::unexpected(
            CoreError::self_update_blocked("active selection has no generation pointer"));
      }
      return relaunch(**pointer, outcome.text, executable, services);
    }
    case OutcomeKind::source_selected:
      return from_journal(layout, services, outcome, executable,
                          "source selection lost its journal");
    case OutcomeKind::target_selected:
      return from_journal(layout, services, outcome, executable,
                          "target selection lost its journal");
    case OutcomeKind::target_supervised:
      return from_journal(layout, services, outcome, executable,
                          "supervised target lost its journal");
    // The winner and open-window outcomes fail as `LockError`, the same kind as losing the lock.
    // Repair and stranding fail as `SelfUpdateBlocked`.
    case OutcomeKind::winner_holds_binding:
      return std::unexpected(CoreError::lock_error(fmt::format(
          "self-update winner {} holds the activation binding; yielding ownership", outcome.pid)));
    case OutcomeKind::window_open:
      return std::unexpected(CoreError::lock_error(
          fmt::format("self-update handoff supervision window still open ({}); refusing startup "
                      "so the winner can contend for the lock",
                      outcome.text)));
    case OutcomeKind::repair_required:
      return std::unexpected(CoreError::self_update_blocked(
          fmt::format("installer repair is required; no owner is admitted ({})", outcome.text)));
    case OutcomeKind::stranded:
      return std::unexpected(CoreError::self_update_blocked(
          fmt::format("self-update stranded; no owner is admitted ({})", outcome.text)));
  }
  // An outcome kind that matches none of the cases above ends here.
  return std::unexpected(
      CoreError::self_update_blocked("no installed launcher generation; no owner is admitted"));
}

}  // namespace

std::expected<OwnerLock, CoreError> acquire_with_pre_election(
    const fs::path& data_root, BootstrapServices& services, const LockTimings& timings,
    const selfupdate::HandoffTimings& handoff) {
  auto first = OwnerLock::acquire_once(data_root);
  // Success, or any failure other than contention, is returned as it stands without asking the
  // observer.
  if (first || first.error().kind() != CoreError::Kind::LockError) return first;
  auto verdict = services.observe_pre_election(SelfUpdateLayout::of_data_root(data_root), handoff);
  if (!verdict) return std::unexpected(verdict.error());
  switch (verdict->kind) {
    case selfupdate::PreElectionVerdict::Kind::proceed:
      break;
    case selfupdate::PreElectionVerdict::Kind::yield:
      return std::unexpected(CoreError::lock_error(
          fmt::format("pre-election observer yields to a live holder ({}); refusing startup so "
                      "the holder can contend for the lock",
                      verdict->reason)));
  }
  // `proceed` discards the first attempt's failure and makes the retrying acquire, paced by
  // `timings`.
  return OwnerLock::acquire(data_root, timings);
}

std::expected<BootstrapDecision, CoreError> bootstrap_decision(
    const fs::path& data_root, OwnerLock& held, BootstrapServices& services,
    const selfupdate::HandoffTimings& handoff) {
  return bootstrap_decision_as(data_root, held, running_executable(), services, handoff);
}

std::expected<BootstrapDecision, CoreError> bootstrap_decision_as(
    const fs::path& data_root, OwnerLock& held, const fs::path& executable,
    BootstrapServices& services, const selfupdate::HandoffTimings& handoff) {
  const auto layout = SelfUpdateLayout::of_data_root(data_root);
  if (is_file(data_root / self_update_journal_name) ||
      is_file(data_root / generation_pointer_name)) {
    // The journal's bound child serves at once, and no recovery runs.
    if (services.self_matches_binding(data_root)) return BootstrapDecision{};
    auto outcome = services.recover(layout, held, handoff);
    if (!outcome) return std::unexpected(outcome.error());
    return decide(layout, services, *outcome, executable);
  }
  // An unset variable compares unequal, and so do values such as "true" or "01"; only exactly "1"
  // enables development mode.
  const bool dev_mode = env_value(dev_mode_env) == "1";
  auto seeded = services.seed_first_install(layout, executable, now_unix(), dev_mode);
  if (!seeded) return std::unexpected(seeded.error());
  // When seeding reports no new generation, this process serves as it is.
  if (!*seeded) return BootstrapDecision{};
  // The seeded directory is rebuilt from a lossy UTF-8 reading of its native form before it is
  // compared and started.
  const fs::path generation(text::utf8_lossy((*seeded)->generation_dir.native()));
  return relaunch(generation, (*seeded)->version, executable, services);
}

std::expected<BootstrapDecision, CoreError> relaunch(const fs::path& generation,
                                                     const std::string& version,
                                                     const fs::path& executable,
                                                     BootstrapServices& services) {
  auto entry = services.generation_entry_point(generation);
  if (!entry) return std::unexpected(entry.error());
  // Built once up front, this is returned on every path that does not serve.
  const BootstrapDecision elsewhere{BootstrapDecision::Kind::relaunch, *entry, version};
  // An unknown executable cannot be compared with anything, so the generation's entry is
  // relaunched.
  if (executable.empty()) return elsewhere;
  const fs::path exe = canonical_existing(executable);
  const fs::path gen = canonical_existing(generation);
  // For example, with generation "/inst/g2", an executable "/inst/g2/bin/launcher" is inside,
  // while "/inst/g1/launcher" is not and falls to the services' own mapping below.
  bool inside = exe == canonical_existing(*entry) || lies_under(exe, gen);
  if (!inside) {
    // Fallback: the generation directory that the services derive from the executable, compared in
    // canonical form.
    if (auto own = services.own_generation_dir(executable)) {
      inside = canonical_existing(*own) == gen;
    }
  }
  if (!inside) return elsewhere;
  // A locator naming another generation forces a relaunch even from inside. An unset locator
  // imposes nothing.
  if (auto locator = env_value(generation_dir_env);
      locator && canonical_existing(*locator) != gen) {
    return elsewhere;
  }
  return BootstrapDecision{};
}

std::expected<BootstrapDecision, CoreError> supervised(const fs::path& generation,
                                                       const std::string& version,
                                                       BootstrapServices& services) {
  // No executable comparison is made here: the target is started under supervision as it stands.
  auto entry = services.generation_entry_point(generation);
  if (!entry) return std::unexpected(entry.error());
  return BootstrapDecision{BootstrapDecision::Kind::supervised, *entry, version};
}

fs::path canonical_existing(const fs::path& path) {
  if (auto resolved = resolve(path)) return *resolved;
  fs::path absolute = path;
  // When the current directory cannot be read, the relative path is kept as it is.
  if (path.is_relative()) {
    std::error_code error;
    const fs::path current = fs::current_path(error);
    if (!error) absolute = current / path;
  }
  if (auto resolved = resolve(absolute)) return *resolved;
  std::vector<fs::path> remembered;
  fs::path ancestor = absolute;
  // For example, "data/new/f" with current directory "/home/u", where only "/home/u/data" exists,
  // remembers "f" and "new" while climbing, then returns "/home/u/data/new/f".
  while (ancestor.has_relative_path()) {
    remembered.push_back(ancestor.filename());
    ancestor = ancestor.parent_path();
    if (auto resolved = resolve(ancestor)) {
      fs::path out = *resolved;
      for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) out /= *it;
      return out;
    }
  }
  // When nothing resolves, the caller's original path is returned, not the absolute form.
  return path;
}

std::expected<void, CoreError> spawn_owner_entry(const fs::path& entry, const fs::path& data_root,
                                                 bool dev_mode) {
  std::vector<std::string> args = {"--owner-daemon", "--root", data_root.string()};
  if (dev_mode) args.emplace_back("--dev");
  auto spawned = spawn_detached_daemon(entry, args);
  if (!spawned) {
    // `failure_text` makes an `Io` failure show its own text instead of its full display message.
    return std::unexpected(CoreError::io(fmt::format(
        "bootstrap failed to launch {}: {}", entry.string(), failure_text(spawned.error()))));
  }
  return {};
}

std::expected<void, CoreError> verify_generation_self(const fs::path& data_root,
                                                      BootstrapServices& services) {
  auto exe = platform::current_exe();
  if (!exe) {
    return std::unexpected(
        CoreError::io(fmt::format("cannot locate launcher binary: {}", exe.error().text())));
  }
  return verify_generation_self_as(data_root, *exe, services);
}

std::expected<void, CoreError> verify_generation_self_as(const fs::path& data_root,
                                                         const fs::path& executable,
                                                         BootstrapServices& services) {
  const auto layout = SelfUpdateLayout::of_data_root(data_root);
  // Both sides of each comparison are canonical, so a link into or out of the install root cannot
  // change the answer.
  const fs::path installs = canonical_existing(layout.install_root);
  const auto own = services.own_generation_dir(executable);
  const std::optional<fs::path> own_resolved =
      own ? std::optional(canonical_existing(*own)) : std::nullopt;
  // An executable outside the install root whose own generation directory also lies outside has
  // nothing to verify, and it is accepted.
  if (!lies_under(canonical_existing(executable), installs) &&
      !(own_resolved && lies_under(*own_resolved, installs))) {
    return {};
  }
  auto pointer = services.read_pointer(layout);
  if (!pointer) return std::unexpected(pointer.error());
  if (!*pointer) {
    return std::unexpected(
        CoreError::not_found("generation pointer", (data_root / generation_pointer_name).string()));
  }
  const fs::path selected = canonical_existing(**pointer);
  // An empty `own_resolved` never equals `selected`, so an executable whose generation directory
  // cannot be determined is refused.
  if (own_resolved != selected) {
    return std::unexpected(CoreError::invalid_argument(
        "verify_generation_self",
        "running executable is not inside the selected generation; locator-only identity is "
        "refused"));
  }
  // Even a matching executable is refused when the locator names a different generation.
  if (auto locator = env_value(generation_dir_env);
      locator && canonical_existing(*locator) != selected) {
    return std::unexpected(
        CoreError::invalid_argument("verify_generation_self",
                                    "generation locator disagrees with the running executable; "
                                    "refusing"));
  }
  // The final check receives the pointer's path as it was read, not its canonical form.
  return services.validate_installed_generation((**pointer).string());
}

}  // namespace launcher::owner
