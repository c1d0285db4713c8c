// The one error value of the launcher core.
//
// Every fallible core operation reports a `CoreError`. It crosses the owner IPC in reply frames,
// reaches the page as a command's failure value and is printed as one JSON line when start-up
// fails; its JSON form lives in `error_json.hpp`. A `CoreError` is a plain value: it owns its
// texts, shares nothing and may move between threads freely.
//
// Stable: the variant names, their order, their field names and message templates cross process
// boundaries and reach the page.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace launcher {

class CoreError {
 public:
  // Declaration order is the variant index (0..20) and the order of the JSON reader's listing.
  enum class Kind : std::uint8_t {
    NotImplemented,
    DevCommandRefused,
    LockError,
    IpcError,
    AuthenticationFailed,
    NetworkBlockedByPolicy,
    InvalidArgument,
    Cancelled,
    Conflict,
    VerificationMismatch,
    StagingCleanupAfterMismatch,
    NotFound,
    NeedsUser,
    SigningFailed,
    SeedRejected,
    SelfUpdateBlocked,
    OwnerRelaunch,
    OwnerSupervised,
    UnresolvedTermination,
    Io,
    Serialization,
  };
  static constexpr std::size_t kind_count = 21;

  // One constructor per variant, fields in declaration order.
  static CoreError not_implemented(std::string command, std::string work_order,
                                   std::string message);
  static CoreError dev_command_refused(std::string command, std::string reason);
  static CoreError lock_error(std::string reason);
  static CoreError ipc_error(std::string message);
  static CoreError authentication_failed(std::string message);
  static CoreError network_blocked_by_policy(std::string url, std::string reason);
  static CoreError invalid_argument(std::string command, std::string message);
  static CoreError cancelled(std::string operation_id);
  static CoreError conflict(std::string message);
  static CoreError verification_mismatch(std::string operation_id, std::string artifact,
                                         std::string expected, std::string found);
  static CoreError staging_cleanup_after_mismatch(std::string operation_id, std::string artifact,
                                                  std::string expected, std::string found,
                                                  std::string cleanup);
  static CoreError not_found(std::string entity, std::string id);
  static CoreError needs_user(std::string command, std::string reason);
  static CoreError signing_failed(std::string step, std::string detail);
  static CoreError seed_rejected(std::string reason);
  static CoreError self_update_blocked(std::string reason);
  static CoreError owner_relaunch(std::string entry, std::string version);
  static CoreError owner_supervised(std::string entry, std::string version);
  static CoreError unresolved_termination(std::string instance_id, std::string message);
  static CoreError io(std::string text);
  static CoreError serialization(std::string text);

  // Builds a variant from its field texts in declaration order; `fields.size()` must match.
  static CoreError from_fields(Kind kind, std::vector<std::string> fields);

  // `Io` from a system error: the system's message followed by " (os error {code})".
  static CoreError from_errno(int code);
  static CoreError from_system_error(const std::error_code& code);

  Kind kind() const { return kind_; }
  // The variant's field texts in declaration order (one unnamed text for Io and Serialization).
  std::span<const std::string> fields() const { return fields_; }
  // The text of a named field; empty when the variant has no such field.
  const std::string& field(std::string_view name) const;

  // The variant's message template filled with its fields verbatim.
  std::string message() const;
  // "Variant { field: \"text\", ... }" or "Io(\"text\")", texts escaped.
  std::string debug() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(Kind kind, std::vector<std::string> fields) : kind_(kind), fields_(std::move(fields)) {}

  Kind kind_;
  std::vector<std::string> fields_;
};

// The fixed description of one variant: its name and field names (empty for the unnamed text).
struct CoreErrorVariant {
  std::string_view name;
  std::span<const std::string_view> fields;
  bool named;  // false for Io and Serialization, whose single text has no name
};
const CoreErrorVariant& core_error_variant(CoreError::Kind kind);
std::span<const std::string_view> core_error_variant_names();

// Quotes a text for debug renderings: double quotes around it, with quotes, backslashes and
// control characters escaped by backslash sequences.
std::string debug_quote(std::string_view text);

}  // namespace launcher
