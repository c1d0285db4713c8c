// The two checks between a client contract and a client's start: rendering the client's argument
// vector (refusing extra arguments that would take over what the supervisor owns) and proving
// that a session-file path lies lexically inside the supervisor's data root.
//
// Pure functions over text: no file system, no state. A refusal is an owned message that the
// caller wraps (`InvalidArgument` {"launch", message} in a launch). Any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "launch/client_contract.hpp"

namespace launcher::launch {

using Refusal = std::string;

// The JVM array (macOS one with `mac`), the channel property when the contract has one,
// "-Duser.home={home}", the main class, then `extra` unchanged: the vector always ends with the
// main class followed by the extra arguments. Refused: a mechanism other than "-Duser.home", an
// extra argument holding NUL (argv would cut it short), "-Duser.home" prefixes, anything
// containing "data-dir", "-sessionfile"/"--sessionfile" (bare or with "="), and an array under a
// name that is not a client array's. The first refused extra argument decides.
std::expected<std::vector<std::string>, Refusal> render_launch_argv(
    const ClientContract& contract, bool mac, std::string_view home, std::string_view channel,
    const std::vector<std::string>& extra);

// Success when `candidate` names `data_root` or a path below it after lexical normalisation of
// the candidate's "." and ".." (the data root's segments are used as written). `windows` selects
// drive and UNC paths.
std::expected<void, Refusal> validate_supervisor_session_path(std::string_view candidate,
                                                              std::string_view data_root,
                                                              bool windows);

// POSIX: non-empty and starting with "/". Windows: a drive letter, ":" and a separator, or two
// leading backslashes.
bool is_absolute_for(std::string_view path, bool windows);

struct DriveAnchor {
  char letter = 0;  // lower case
  friend bool operator==(const DriveAnchor&, const DriveAnchor&) = default;
};
// Server and share lower-cased one character at a time over all of Unicode (text::lower_case).
struct UncAnchor {
  std::string server;
  std::string share;
  friend bool operator==(const UncAnchor&, const UncAnchor&) = default;
};
using WindowsAnchor = std::variant<DriveAnchor, UncAnchor>;

struct WindowsSplit {
  WindowsAnchor anchor;
  std::vector<std::string_view> segments;  // views into the path; non-empty
};

// The anchor and the non-empty segments of an absolute Windows path; else the reason.
std::expected<WindowsSplit, Refusal> windows_anchor_split(std::string_view path);

// The non-empty segments of an absolute POSIX path (the one leading "/" removed).
std::vector<std::string_view> split_native(std::string_view path);

// Whether the normalised candidate segments start with the data root's; the texts fill the
// refusal.
std::expected<void, Refusal> contain_parts(const std::vector<std::string_view>& candidate,
                                           const std::vector<std::string_view>& data_root,
                                           std::string_view candidate_text,
                                           std::string_view data_root_text);

}  // namespace launcher::launch
