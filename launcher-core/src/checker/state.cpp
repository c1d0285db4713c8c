/*
 * Loads, validates and saves the update checker's state document. load_checker_state reads the
 * file if it exists and otherwise draws a fresh state, while read_checker_state applies the parse,
 * schema and roll-range checks to given bytes. save_checker_state creates the directory, refuses a
 * non-finite roll and hands the encoded text to the install store's document commit. A load never
 * writes, so a first-run roll exists only in memory until a save.
 */
#include "checker/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "crypto/uuid.hpp"
#include "files/io_error.hpp"
#include "files/unique_fd.hpp"
#include "install/document.hpp"
#include "install/install_fs.hpp"
#include "install/store.hpp"

LAUNCHER_CODEC_INSTANTIATE(launcher::checker::ChannelSnapshot);
LAUNCHER_CODEC_INSTANTIATE(launcher::checker::CheckerState);

namespace launcher::checker {

namespace {

// Resolution of the machine roll: each roll is a multiple of 1/1,000,000 in [0, 1).
constexpr std::uint64_t roll_steps = 1'000'000;

// The file's bytes; none when it does not exist.
std::expected<std::optional<std::string>, files::IoError> read_if_present(
    const std::filesystem::path& path) {
  // ENOENT on open is the only case reported as absent; any other open or read failure is an
  // error, so an unreadable file is never taken for a missing one.
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(files::IoError::last_os_error());
  }
  std::string out;
  char buffer[16 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as a failure.
      if (errno == EINTR) continue;
      return std::unexpected(files::IoError::last_os_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// Value of one hexadecimal digit in either case, or -1 for any other character, which the caller
// skips.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<CheckerState, CoreError> fresh_checker_state() {
  auto uuid = crypto::random_uuid();
  if (!uuid) return std::unexpected(uuid.error());
  // The remainder of the big-endian 128-bit number, digit by hexadecimal digit.
  std::uint64_t remainder = 0;
  for (char c : *uuid) {
    const int digit = hex_value(c);
    if (digit < 0) continue;
    // Reducing after every digit keeps the value below 1,000,000, so remainder * 16 + 15 cannot
    // overflow and the result equals the whole number modulo 1,000,000; for text starting "1f" the
    // steps give 1, then 1 * 16 + 15 = 31.
    remainder = (remainder * 16 + static_cast<std::uint64_t>(digit)) % roll_steps;
  }
  CheckerState state;
  // A remainder of 31 gives a roll of 0.000031; the largest, 999,999, gives 0.999999, still below
  // 1.
  state.machine_roll = static_cast<double>(remainder) / static_cast<double>(roll_steps);
  return state;
}

std::expected<CheckerState, CoreError> load_checker_state(const std::filesystem::path& state_dir) {
  const auto path = state_dir / checker_state_file_name;
  auto bytes = read_if_present(path);
  if (!bytes) {
    return std::unexpected(
        CoreError::io("update-checker state read failed: " + bytes.error().text()));
  }
  if (!*bytes) return fresh_checker_state();
  return read_checker_state(**bytes, path);
}

std::expected<CheckerState, CoreError> read_checker_state(std::string_view bytes,
                                                          const std::filesystem::path& path) {
  auto state = codec::from_text<CheckerState>(bytes);
  if (!state) {
    return std::unexpected(CoreError::io("update-checker state corrupt at " + path.string() + ": " +
                                         state.error().text()));
  }
  if (state->schema != checker_state_schema) {
    return std::unexpected(CoreError::io("update-checker state has unsupported schema " +
                                         std::to_string(state->schema)));
  }
  // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
  if (!(state->machine_roll >= 0.0 && state->machine_roll < 1.0)) {
    return std::unexpected(
        CoreError::io("update-checker state carries an out-of-range machine roll"));
  }
  return std::move(*state);
}

std::expected<void, CoreError> save_checker_state(const std::filesystem::path& state_dir,
                                                  const install::InstallStore& store,
                                                  const CheckerState& state) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec)
    return std::unexpected(CoreError::io("update-checker dir create failed: " + ec.message()));
  // JSON has no form for these; the codec must never be asked to invent one.
  if (!std::isfinite(state.machine_roll)) {
    return std::unexpected(CoreError::serialization(
        "update-checker state does not serialize: machine_roll is not a finite number"));
  }
  const std::string bytes = codec::to_text(state);
  return install::commit_document_via(store.fs(), state_dir / checker_state_file_name, bytes);
}

}  // namespace launcher::checker
