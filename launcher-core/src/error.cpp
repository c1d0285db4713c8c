/*
 * Implements CoreError, the launcher's single error value. Each Kind indexes a fixed table that
 * gives the variant's name, its field names and whether those fields are named. A variant's texts
 * are stored as a vector in the same order as its field names. The factory functions fill that
 * vector by position. message() reads it by index into a fixed template, field() finds an entry by
 * matching the table's names, and debug() pairs each name with its quoted text. Every part depends
 * on the factories and the table agreeing on each variant's field count and order.
 */
#include "error.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstring>

namespace launcher {
namespace {

using Kind = CoreError::Kind;

// Field names per variant, in the order the factories store the texts; message() and debug() index
// the same positions.
constexpr std::string_view f_not_implemented[] = {"command", "work_order", "message"};
constexpr std::string_view f_command_reason[] = {"command", "reason"};
constexpr std::string_view f_reason[] = {"reason"};
constexpr std::string_view f_message[] = {"message"};
constexpr std::string_view f_url_reason[] = {"url", "reason"};
constexpr std::string_view f_command_message[] = {"command", "message"};
constexpr std::string_view f_operation_id[] = {"operation_id"};
constexpr std::string_view f_mismatch[] = {"operation_id", "artifact", "expected", "found"};
constexpr std::string_view f_cleanup[] = {"operation_id", "artifact", "expected", "found",
                                          "cleanup"};
constexpr std::string_view f_entity_id[] = {"entity", "id"};
constexpr std::string_view f_step_detail[] = {"step", "detail"};
constexpr std::string_view f_entry_version[] = {"entry", "version"};
constexpr std::string_view f_instance_message[] = {"instance_id", "message"};
// One empty name keeps the count at one, so from_fields accepts exactly one text for Io and
// Serialization, and field("") returns that text.
constexpr std::string_view f_unnamed[] = {""};

// Indexed by Kind's numeric value, so rows must stay in enum declaration order; for example
// Kind::Io (19) reads the twentieth row.
const CoreErrorVariant variants[CoreError::kind_count] = {
    {"NotImplemented", f_not_implemented, true},
    {"DevCommandRefused", f_command_reason, true},
    {"LockError", f_reason, true},
    {"IpcError", f_message, true},
    {"AuthenticationFailed", f_message, true},
    {"NetworkBlockedByPolicy", f_url_reason, true},
    {"InvalidArgument", f_command_message, true},
    {"Cancelled", f_operation_id, true},
    {"Conflict", f_message, true},
    {"VerificationMismatch", f_mismatch, true},
    {"StagingCleanupAfterMismatch", f_cleanup, true},
    {"NotFound", f_entity_id, true},
    {"NeedsUser", f_command_reason, true},
    {"SigningFailed", f_step_detail, true},
    {"SeedRejected", f_reason, true},
    {"SelfUpdateBlocked", f_reason, true},
    {"OwnerRelaunch", f_entry_version, true},
    {"OwnerSupervised", f_entry_version, true},
    {"UnresolvedTermination", f_instance_message, true},
    {"Io", f_unnamed, false},
    {"Serialization", f_unnamed, false},
};

// The same names as the variants table, in the same order, kept as a separate array so a span of
// plain names can be returned.
constexpr std::string_view variant_names[CoreError::kind_count] = {
    "NotImplemented",
    "DevCommandRefused",
    "LockError",
    "IpcError",
    "AuthenticationFailed",
    "NetworkBlockedByPolicy",
    "InvalidArgument",
    "Cancelled",
    "Conflict",
    "VerificationMismatch",
    "StagingCleanupAfterMismatch",
    "NotFound",
    "NeedsUser",
    "SigningFailed",
    "SeedRejected",
    "SelfUpdateBlocked",
    "OwnerRelaunch",
    "OwnerSupervised",
    "UnresolvedTermination",
    "Io",
    "Serialization",
};

}  // namespace

// The enum value is cast straight to an array index, with no range check.
const CoreErrorVariant& core_error_variant(CoreError::Kind kind) {
  return variants[static_cast<std::size_t>(kind)];
}

std::span<const std::string_view> core_error_variant_names() {
  return variant_names;
}

CoreError CoreError::from_fields(Kind kind, std::vector<std::string> fields) {
  // The assert disappears under NDEBUG, so callers must pass exactly the variant's field count;
  // message() indexes fields by position without checking.
  assert(fields.size() == core_error_variant(kind).fields.size());
  return CoreError(kind, std::move(fields));
}

CoreError CoreError::not_implemented(std::string command, std::string work_order,
                                     std::string message) {
  // The brace return reaches the private constructor, which is allowed because the factory is a
  // static member.
  return {Kind::NotImplemented, {std::move(command), std::move(work_order), std::move(message)}};
}
CoreError CoreError::dev_command_refused(std::string command, std::string reason) {
  return {Kind::DevCommandRefused, {std::move(command), std::move(reason)}};
}
CoreError CoreError::lock_error(std::string reason) {
  return {Kind::LockError, {std::move(reason)}};
}
CoreError CoreError::ipc_error(std::string message) {
  return {Kind::IpcError, {std::move(message)}};
}
CoreError CoreError::authentication_failed(std::string message) {
  return {Kind::AuthenticationFailed, {std::move(message)}};
}
CoreError CoreError::network_blocked_by_policy(std::string url, std::string reason) {
  return {Kind::NetworkBlockedByPolicy, {std::move(url), std::move(reason)}};
}
CoreError CoreError::invalid_argument(std::string command, std::string message) {
  return {Kind::InvalidArgument, {std::move(command), std::move(message)}};
}
CoreError CoreError::cancelled(std::string operation_id) {
  return {Kind::Cancelled, {std::move(operation_id)}};
}
CoreError CoreError::conflict(std::string message) {
  return {Kind::Conflict, {std::move(message)}};
}
CoreError CoreError::verification_mismatch(std::string operation_id, std::string artifact,
                                           std::string expected, std::string found) {
  return {Kind::VerificationMismatch,
          {std::move(operation_id), std::move(artifact), std::move(expected), std::move(found)}};
}
CoreError CoreError::staging_cleanup_after_mismatch(std::string operation_id, std::string artifact,
                                                    std::string expected, std::string found,
                                                    std::string cleanup) {
  return {Kind::StagingCleanupAfterMismatch,
          {std::move(operation_id), std::move(artifact), std::move(expected), std::move(found),
           std::move(cleanup)}};
}
CoreError CoreError::not_found(std::string entity, std::string id) {
  return {Kind::NotFound, {std::move(entity), std::move(id)}};
}
CoreError CoreError::needs_user(std::string command, std::string reason) {
  return {Kind::NeedsUser, {std::move(command), std::move(reason)}};
}
CoreError CoreError::signing_failed(std::string step, std::string detail) {
  return {Kind::SigningFailed, {std::move(step), std::move(detail)}};
}
CoreError CoreError::seed_rejected(std::string reason) {
  return {Kind::SeedRejected, {std::move(reason)}};
}
CoreError CoreError::self_update_blocked(std::string reason) {
  return {Kind::SelfUpdateBlocked, {std::move(reason)}};
}
CoreError CoreError::owner_relaunch(std::string entry, std::string version) {
  return {Kind::OwnerRelaunch, {std::move(entry), std::move(version)}};
}
CoreError CoreError::owner_supervised(std::string entry, std::string version) {
  return {Kind::OwnerSupervised, {std::move(entry), std::move(version)}};
}
CoreError CoreError::unresolved_termination(std::string instance_id, std::string message) {
  return {Kind::UnresolvedTermination, {std::move(instance_id), std::move(message)}};
}
CoreError CoreError::io(std::string text) {
  return {Kind::Io, {std::move(text)}};
}
CoreError CoreError::serialization(std::string text) {
  return {Kind::Serialization, {std::move(text)}};
}

// On Linux, code 2 gives "No such file or directory (os error 2)".
CoreError CoreError::from_errno(int code) {
  return io(fmt::format("{} (os error {})", std::strerror(code), code));
}

CoreError CoreError::from_system_error(const std::error_code& code) {
  // System and generic categories carry errno values here, so they get the same "(os error N)"
  // text. Other categories keep their own message and drop the number.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return from_errno(code.value());
  }
  return io(code.message());
}

// Linear search over the variant's field names. The returned reference points into fields_ and
// stays valid only while this error lives and is not changed.
const std::string& CoreError::field(std::string_view name) const {
  // A function-local static, so a miss can still return a reference that outlives the call.
  static const std::string empty;
  const auto& variant = core_error_variant(kind_);
  for (std::size_t i = 0; i < variant.fields.size(); ++i) {
    if (variant.fields[i] == name) return fields_[i];
  }
  return empty;
}

// f[i] is the i-th text in the variant's declared field order.
std::string CoreError::message() const {
  const auto& f = fields_;
  switch (kind_) {
    case Kind::NotImplemented:
      return fmt::format("command '{}' not implemented (owned by {}): {}", f[0], f[1], f[2]);
    case Kind::DevCommandRefused:
      return fmt::format("dev command '{}' refused: {}", f[0], f[1]);
    case Kind::LockError:
      return "lock error: " + f[0];
    case Kind::IpcError:
      return "ipc error: " + f[0];
    case Kind::AuthenticationFailed:
      return "authentication failed: " + f[0];
    case Kind::NetworkBlockedByPolicy:
      return fmt::format("network egress blocked by policy for '{}': {}", f[0], f[1]);
    case Kind::InvalidArgument:
      return fmt::format("invalid argument for '{}': {}", f[0], f[1]);
    case Kind::Cancelled:
      return "operation cancelled: " + f[0];
    case Kind::Conflict:
      return "conflict: " + f[0];
    case Kind::VerificationMismatch:
      // The artifact (field 1) is printed before the operation id (field 0). For example
      // verification_mismatch("op1", "a.jar", "abc", "def") gives "verification mismatch for
      // 'a.jar' in 'op1': expected abc, found def".
      return fmt::format("verification mismatch for '{}' in '{}': expected {}, found {}", f[1],
                         f[0], f[2], f[3]);
    case Kind::StagingCleanupAfterMismatch:
      return fmt::format(
          "transaction cleanup failed after verification mismatch for '{}' in '{}': expected {}, "
          "found {}; cleanup error: {}",
          f[1], f[0], f[2], f[3], f[4]);
    case Kind::NotFound:
      return fmt::format("not found: entity '{}' id '{}'", f[0], f[1]);
    case Kind::NeedsUser:
      return fmt::format("needs user '{}': {}", f[0], f[1]);
    case Kind::SigningFailed:
      return fmt::format("signing step '{}' failed: {}", f[0], f[1]);
    case Kind::SeedRejected:
      return "seed embedding rejected: " + f[0];
    case Kind::SelfUpdateBlocked:
      return "self-update blocked: " + f[0];
    case Kind::OwnerRelaunch:
      return fmt::format("owner relaunched as selected generation '{}' ({})", f[0], f[1]);
    case Kind::OwnerSupervised:
      return fmt::format("supervised target already serves '{}' ({}); bootstrap exits", f[0], f[1]);
    case Kind::UnresolvedTermination:
      return fmt::format(
          "launch teardown unresolved for instance '{}': {}; live record and protection retained",
          f[0], f[1]);
    case Kind::Io:
      return "io error: " + f[0];
    case Kind::Serialization:
      return "serialization error: " + f[0];
  }
  // Reached only if kind_ holds a value outside the enumerators, since every listed case returns.
  return {};
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Iterating as unsigned char makes bytes at or above 0x80 compare as large values, so UTF-8
  // sequences are copied through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // The tripled braces print a literal brace on each side of the hex digits.
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Unnamed variants render as Io("text"). Named ones render as, for example, NotFound { entity:
// "mod", id: "x" }. The loop counts fields_ but indexes variant.fields, so the two counts must
// match.
std::string CoreError::debug() const {
  const auto& variant = core_error_variant(kind_);
  std::string out(variant.name);
  if (!variant.named) {
    return out + "(" + debug_quote(fields_[0]) + ")";
  }
  out += " { ";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += variant.fields[i];
    out += ": ";
    out += debug_quote(fields_[i]);
  }
  out += " }";
  return out;
}

}  // namespace launcher
