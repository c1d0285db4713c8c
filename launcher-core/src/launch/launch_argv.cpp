/*
 * Builds the client's argument vector from a client contract, and checks that a supervisor-chosen
 * session-file path stays lexically inside the data root, working on text alone.
 * render_launch_argv screens the contract's mechanism first, then each extra argument through
 * refuse_extra_argument, then the JVM array name, and only then assembles anything.
 * validate_supervisor_session_path takes one of two routes. POSIX paths go through split_native;
 * Windows paths go through windows_anchor_split, and their drive or UNC anchors must match. Both
 * routes end in contain_parts, which normalises the candidate's "." and ".." and tests the data
 * root's segments as a prefix.
 */
#include "launch/launch_argv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "catalog/file_names.hpp"
#include "text/lower_case.hpp"

namespace launcher::launch {
namespace {

constexpr std::string_view contracted_mechanism = "-Duser.home";
constexpr std::string_view session_switch = "sessionfile";
constexpr std::string_view plain_client_array = "clientJvm17Arguments";
constexpr std::string_view mac_client_array = "clientJvm17MacArguments";

// The tests run in this order and the first hit wins, so "--data-dir=x" gets the invented-switch
// text rather than a session refusal. An argument not starting with "-" passes once the NUL,
// -Duser.home and "data-dir" tests are past.
std::optional<Refusal> refuse_extra_argument(std::string_view arg) {
  // argv is a list of C strings: a NUL would silently cut the argument the client receives.
  if (arg.find('\0') != std::string_view::npos) {
    return Refusal("refused argument containing NUL: the client cannot receive it");
  }
  // This is a prefix test, so "-Duser.home=/x" and "-Duser.homeX" are both refused.
  if (arg.starts_with(contracted_mechanism)) {
    return Refusal("refused caller-supplied -Duser.home: the data root is supervisor-owned");
  }
  // The substring may sit anywhere, with or without dashes, so "my-data-dir" is refused as well.
  if (arg.find("data-dir") != std::string_view::npos) {
    return fmt::format("refused invented switch '{}': clients reject unknown options", arg);
  }
  // One or two leading dashes are stripped so "-sessionfile" and "--sessionfile" are judged alike.
  // "---sessionfile" leaves "-sessionfile" and does not match.
  std::string_view rest;
  if (arg.starts_with("--")) {
    rest = arg.substr(2);
  } else if (arg.starts_with("-")) {
    rest = arg.substr(1);
  } else {
    return std::nullopt;
  }
  // This matches "sessionfile" exactly or any "sessionfile=..." form, including "sessionfile="
  // with an empty value. "sessionfiles" passes.
  if (rest == session_switch ||
      (rest.size() > session_switch.size() && rest.starts_with("sessionfile="))) {
    return Refusal("refused session override: session-file selection is supervisor-owned; omit it");
  }
  return std::nullopt;
}

// The reason sits between the rejected candidate and a hint naming the data root, e.g. "refused
// --sessionfile='a/b': not an absolute path; ... (omit it, or use an absolute path inside
// '/srv/data')".
Refusal outside_refusal(std::string_view candidate, std::string_view reason,
                        std::string_view data_root) {
  return fmt::format(
      "refused --sessionfile='{}': {} (omit it, or use an absolute path inside '{}')", candidate,
      reason, data_root);
}

// Used when the data root itself cannot be anchored, so no containment can be proved for any
// candidate.
Refusal unbounded_root(std::string_view data_root) {
  return fmt::format("supervisor data root '{}' is not absolute; cannot bound --sessionfile",
                     data_root);
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_windows_separator(char c) {
  return c == '\\' || c == '/';
}

// Splits on either "\" or "/" and drops empty segments, so "a\\b/" gives {"a", "b"}. The results
// are views into `rest`, which must outlive them.
std::vector<std::string_view> split_windows_segments(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_windows_separator(rest[i])) {
      if (i > start) out.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

// The contract-level refusal comes before argument refusals, and the array-name check comes last.
// Nothing is built until all three pass.
std::expected<std::vector<std::string>, Refusal> render_launch_argv(
    const ClientContract& contract, bool mac, std::string_view home, std::string_view channel,
    const std::vector<std::string>& extra) {
  if (contract.data_root_mechanism != contracted_mechanism) {
    return std::unexpected(
        fmt::format("unsupported data-root mechanism '{}': only -Duser.home is contracted",
                    contract.data_root_mechanism));
  }
  for (const auto& arg : extra) {
    if (auto refusal = refuse_extra_argument(arg)) return std::unexpected(std::move(*refusal));
  }
  // The array and its name are picked by the same `mac` flag, so the name check applies to the
  // array actually used.
  const auto& array = mac ? contract.jvm.mac_args : contract.jvm.args;
  const auto& array_name = mac ? contract.jvm.mac_array_name : contract.jvm.array_name;
  if (array_name != mac_client_array && array_name != plain_client_array) {
    return std::unexpected(fmt::format(
        "refused JVM array '{}': only client arrays may launch the client", array_name));
  }
  // The vector opens with the JVM array itself; no executable path is added here.
  std::vector<std::string> argv(array.begin(), array.end());
  if (contract.channel_property) {
    // E.g. property "app.channel" with channel "beta" gives "-Dapp.channel=beta".
    argv.push_back(fmt::format("-D{}={}", *contract.channel_property, channel));
  }
  // The home is always passed after the JVM array and channel property and before the main class,
  // so everything after the main class is a client argument.
  argv.push_back(fmt::format("{}={}", contracted_mechanism, home));
  argv.push_back(contract.main_class);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// Only one leading "/" is removed and empty segments are dropped, so "//a//b/" gives {"a", "b"}.
std::vector<std::string_view> split_native(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (i > start) out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_absolute_for(std::string_view path, bool windows) {
  if (!windows) return path.starts_with('/');
  if (path.size() >= 4 && is_ascii_letter(path[0]) && path[1] == ':' &&
      is_windows_separator(path[2])) {
    return true;
  }
  return path.starts_with("\\\\");
}

// Device and verbatim prefixes are refused before the drive and UNC forms are tried, so "\\?\C:\x"
// never reaches those branches.
std::expected<WindowsSplit, Refusal> windows_anchor_split(std::string_view path) {
  if (path.size() >= 4) {
    for (std::string_view prefix : {"\\\\?\\", "\\\\.\\", "//?/", "//./"}) {
      if (path.starts_with(prefix)) {
        return std::unexpected(fmt::format("unsupported device/verbatim prefix in '{}'", path));
      }
    }
    if (is_ascii_letter(path[0]) && path[1] == ':' && is_windows_separator(path[2])) {
      // The drive letter is lower-cased so "C:" and "c:" give equal anchors; segments start after
      // the separator at index 2.
      return WindowsSplit{DriveAnchor{catalog::ascii_lower(path.substr(0, 1)).front()},
                          split_windows_segments(path.substr(3))};
    }
  }
  // Two equal leading separators, "\\" or "//", start a UNC path; a mixed "\/" does not.
  if (path.size() >= 2 && is_windows_separator(path[0]) && path[0] == path[1]) {
    const std::string_view after = path.substr(2);
    const auto server_end = std::find_if(after.begin(), after.end(), is_windows_separator);
    const std::string_view server(after.begin(), server_end);
    // Refused when the server is empty ("\\\share") or when no separator follows it ("\\srv").
    if (server.empty() || server_end == after.end()) {
      return std::unexpected(fmt::format("UNC path needs server and share: '{}'", path));
    }
    const std::string_view rest(server_end + 1, after.end());
    const auto share_end = std::find_if(rest.begin(), rest.end(), is_windows_separator);
    const std::string_view share(rest.begin(), share_end);
    if (share.empty()) {
      return std::unexpected(fmt::format("UNC path needs server and share: '{}'", path));
    }
    // E.g. "\\SRV\Share\a\b" gives anchor {"srv", "share"} and segments {"a", "b"}. The split
    // starts at the separator after the share, whose empty leading segment is dropped. Only server
    // and share are lower-cased; segments keep their case.
    return WindowsSplit{UncAnchor{text::lower_case(server), text::lower_case(share)},
                        split_windows_segments(std::string_view(share_end, rest.end()))};
  }
  return std::unexpected(fmt::format("not an absolute Windows path: '{}'", path));
}

// Candidate segments are normalised into `kept`, while the data root's are compared as given, byte
// for byte. E.g. "/srv/data/x/../s" against "/srv/data" keeps {srv, data, s}, its prefix matches,
// and the check succeeds.
std::expected<void, Refusal> contain_parts(const std::vector<std::string_view>& candidate,
                                           const std::vector<std::string_view>& data_root,
                                           std::string_view candidate_text,
                                           std::string_view data_root_text) {
  std::vector<std::string_view> kept;
  for (const auto segment : candidate) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." with nothing left to remove would climb above the anchor, so it is refused rather
      // than ignored.
      if (kept.empty()) {
        return std::unexpected(
            outside_refusal(candidate_text, "escapes above the filesystem root", data_root_text));
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  // Fewer kept segments than the root has means the candidate is an ancestor. E.g. "/srv/data/.."
  // against "/srv/data" keeps only {srv}.
  if (kept.size() < data_root.size()) {
    return std::unexpected(
        outside_refusal(candidate_text, "escapes above the data root", data_root_text));
  }
  // A candidate equal to the data root passes this loop and succeeds.
  for (std::size_t i = 0; i < data_root.size(); ++i) {
    if (kept[i] != data_root[i]) {
      return std::unexpected(
          outside_refusal(candidate_text, "outside the data root", data_root_text));
    }
  }
  return {};
}

std::expected<void, Refusal> validate_supervisor_session_path(std::string_view candidate,
                                                              std::string_view data_root,
                                                              bool windows) {
  if (candidate.empty()) {
    return std::unexpected(outside_refusal(candidate, "empty path", data_root));
  }
  if (!windows) {
    if (!candidate.starts_with('/')) {
      return std::unexpected(outside_refusal(
          candidate, "not an absolute path; relative session files resolve against the shared CWD",
          data_root));
    }
    // The candidate is checked before the root, so a relative candidate reports its own refusal
    // even when the root is relative too.
    if (!data_root.starts_with('/')) return std::unexpected(unbounded_root(data_root));
    return contain_parts(split_native(candidate), split_native(data_root), candidate, data_root);
  }
  auto candidate_split = windows_anchor_split(candidate);
  if (!candidate_split) {
    // The split's reason, e.g. "UNC path needs server and share: ...", becomes the middle of the
    // session refusal.
    return std::unexpected(outside_refusal(candidate, candidate_split.error(), data_root));
  }
  auto root_split = windows_anchor_split(data_root);
  // Any root that does not split as an absolute Windows path is reported as unbounded, and the
  // root's own split reason is dropped.
  if (!root_split) return std::unexpected(unbounded_root(data_root));
  // Variant equality decides this: a drive anchor never equals a UNC anchor. Two drives match only
  // on their lower-cased letter, and two UNC anchors need both lower-cased names to match.
  if (candidate_split->anchor != root_split->anchor) {
    return std::unexpected(
        outside_refusal(candidate, "different volume/share than the data root", data_root));
  }
  return contain_parts(candidate_split->segments, root_split->segments, candidate, data_root);
}

}  // namespace launcher::launch
