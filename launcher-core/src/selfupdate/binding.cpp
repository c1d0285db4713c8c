/*
 * Decides which generation directory an upgrade child belongs to and proves that its running
 * executable lies there. child_generation_dir prefers a forwarded generation variable, then on
 * Linux the APPIMAGE's directory, then the executable's ancestors through own_generation_dir.
 * verify_child_exe_against_generation compares canonical paths, except for executables inside an
 * AppImage mount. Those go through mount_exe_bound_to_outer_with_mountinfo, which checks the outer
 * image, the mount table and an inventory hash. Refusals are InvalidArgument errors under
 * "apply_self_update".
 */
#include "selfupdate/binding.hpp"

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "selfupdate/build_identity.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/first_install_seed.hpp"
#include "selfupdate/generation.hpp"
#include "selfupdate/mountinfo.hpp"
#include "selfupdate/path_probe.hpp"
#include "text/utf8_lossy.hpp"
#include "text/white_space.hpp"

namespace launcher::selfupdate {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view binding_command = "apply_self_update";
constexpr const char* forwarded_generation_var = "OSTREL_GENERATION_DIR";
constexpr const char* appimage_var = "APPIMAGE";
constexpr const char* upgrade_data_root_var = "OSTREL_UPGRADE_DATA_ROOT";
constexpr std::string_view inner_inventory_name = "inner-inventory.json";
constexpr std::string_view proc_mountinfo = "/proc/self/mountinfo";

std::unexpected<CoreError> binding_refusal(std::string message) {
  return std::unexpected(
      CoreError::invalid_argument(std::string(binding_command), std::move(message)));
}

// An environment value as Unicode text; unset or not valid UTF-8 counts as absent.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Lossy decoding changes the text only when it holds invalid UTF-8, so inequality rejects such
  // values.
  if (text::utf8_lossy(text) != text) return std::nullopt;
  return text;
}

bool holds_receipt(const fs::path& dir) {
  return is_regular_file_at(dir / receipt_file_name);
}

std::unexpected<CoreError> unbound(std::string_view reason) {
  return binding_refusal("upgrade child executable is not bound to its verified generation (" +
                         std::string(reason) + "); exiting");
}

}  // namespace

std::expected<fs::path, CoreError> own_generation_dir(const fs::path& executable,
                                                      catalog::OsName os) {
  constexpr std::string_view no_parent = "upgrade child entry point has no parent directory";
  if (os != catalog::OsName::macos) {
    if (!executable.has_parent_path()) return binding_refusal(std::string(no_parent));
    return executable.parent_path();
  }
  // Each step upward fails with the message for the level that is missing. Example:
  // /g/App.app/Contents/MacOS/exe yields /g after four parents.
  constexpr std::array<std::string_view, 4> missing{
      no_parent, "macOS entry point is not inside Contents/MacOS",
      "macOS entry point is not inside a bundle", "macOS bundle is not inside a generation"};
  fs::path current = executable;
  for (const auto message : missing) {
    // A path whose parent is itself is a root, and climbing further would loop in place.
    if (!current.has_parent_path() || current.parent_path() == current) {
      return binding_refusal(std::string(message));
    }
    current = current.parent_path();
  }
  return current;
}

std::expected<fs::path, CoreError> resolve_outer_generation(const fs::path& outer_image) {
  auto canonical = canonical_or_none(outer_image);
  if (!canonical) {
    return binding_refusal("outer AppImage path does not resolve at " + outer_image.string());
  }
  if (!is_regular_file_at(*canonical)) {
    return binding_refusal("outer AppImage is not a file at " + canonical->string());
  }
  if (!canonical->has_parent_path()) {
    return binding_refusal("outer AppImage path has no parent directory");
  }
  const fs::path parent = canonical->parent_path();
  if (!holds_receipt(parent)) {
    return binding_refusal("outer AppImage is not a generation (no " +
                           std::string(receipt_file_name) + " at " + parent.string() + ")");
  }
  return parent;
}

std::expected<fs::path, CoreError> child_generation_dir(const fs::path& executable,
                                                        catalog::OsName os) {
  std::optional<fs::path> forwarded;
  if (auto value = unicode_env(forwarded_generation_var)) {
    auto canonical = canonical_or_none(*value);
    std::error_code ec;
    // A forwarded value that does not resolve, is not a directory, or lacks the receipt is ignored
    // rather than refused, and resolution falls through.
    if (canonical && fs::is_directory(*canonical, ec) && holds_receipt(*canonical)) {
      forwarded = std::move(canonical);
    }
  }
  const auto image = os == catalog::OsName::linux ? unicode_env(appimage_var) : std::nullopt;
  if (forwarded) {
    if (image) {
      auto canonical = canonical_or_none(*image);
      if (!canonical) {
        return binding_refusal("runtime image path does not resolve; refusing a confused locator");
      }
      // The image must sit directly in the forwarded generation; a nested or foreign one is
      // refused, not used.
      if (!canonical->has_parent_path() || canonical->parent_path() != *forwarded) {
        return binding_refusal(
            "runtime image is not inside the forwarded generation; refusing a confused locator");
      }
    }
    return *forwarded;
  }
  // Without a valid forwarded generation, a set APPIMAGE decides, and its failure refuses instead
  // of falling back to the ancestors.
  if (image) return resolve_outer_generation(*image);
  return own_generation_dir(executable, os);
}

std::expected<void, CoreError> verify_child_exe_against_generation(const fs::path& executable,
                                                                   const fs::path& bound_generation,
                                                                   catalog::OsName os) {
  auto exe = canonical_or_none(executable);
  if (!exe) return unbound("executable does not resolve");
  // Inside an AppImage mount the executable's ancestors say nothing about the generation, so the
  // mount proof replaces the ancestor comparison.
  if (os == catalog::OsName::linux &&
      text::utf8_lossy(exe->native()).starts_with(appimage_mount_prefix)) {
    std::optional<fs::path> outer;
    if (auto image = unicode_env(appimage_var)) outer = fs::path(*image);
    if (mount_exe_bound_to_outer_with_mountinfo(*exe, bound_generation, outer,
                                                fs::path(proc_mountinfo))) {
      return {};
    }
    return unbound("mount provenance unverified");
  }
  auto own = own_generation_dir(*exe, os);
  if (!own) return unbound("own generation unknown");
  auto own_canonical = canonical_or_none(*own);
  if (!own_canonical) return unbound("own generation does not resolve");
  auto bound = canonical_or_none(bound_generation);
  if (!bound) return unbound("bound generation does not resolve");
  if (*own_canonical != *bound) return unbound("executable runs outside the bound generation");
  return {};
}

bool mount_exe_bound_to_outer_with_mountinfo(const fs::path& executable,
                                             const fs::path& bound_generation,
                                             const std::optional<fs::path>& outer,
                                             const fs::path& mountinfo) {
  auto exe = canonical_or_none(executable);
  if (!exe || !is_regular_file_at(*exe) ||
      !text::utf8_lossy(exe->native()).starts_with(appimage_mount_prefix)) {
    return false;
  }
  auto bound = canonical_or_none(bound_generation);
  if (!bound) return false;
  fs::path outer_path;
  if (outer) {
    outer_path = *outer;
  } else {
    auto entry = generation_entry_point(*bound, catalog::OsName::linux);
    if (!entry) return false;
    outer_path = *entry;
  }
  auto image = canonical_or_none(outer_path);
  if (!image || !is_regular_file_at(*image)) return false;
  auto generation = resolve_outer_generation(*image);
  if (!generation || *generation != *bound) return false;
  // When the mount table names a backing source, an absolute one must resolve to the same image,
  // and a relative one must equal its file name. When it names none, this check is skipped.
  if (auto source = mountinfo_backing_image(mountinfo, *exe)) {
    const fs::path source_path(*source);
    if (source_path.is_absolute()) {
      auto resolved = canonical_or_none(source_path);
      if (!resolved || *resolved != *image) return false;
    } else if (*source != image->filename().native()) {
      return false;
    }
  }
  auto relative = mount_relative_path(*exe);
  if (!relative) return false;
  auto inventory_bytes = read_self_update_document(*bound / inner_inventory_name);
  if (!inventory_bytes) return false;
  const auto inventory =
      nlohmann::ordered_json::parse(*inventory_bytes, nullptr, /*allow_exceptions=*/false);
  if (!inventory.is_object()) return false;
  for (const auto& [key, value] : inventory.items()) {
    // A single non-string value rejects the whole inventory, so the lookup below can read the
    // entry as a string.
    if (!value.is_string()) return false;
  }
  const auto found = inventory.find(*relative);
  if (found == inventory.end()) return false;
  auto exe_bytes = read_self_update_document(*exe);
  if (!exe_bytes) return false;
  // The hash covers the whole executable as read from inside the mount.
  return nonce_matches(sha256_hex(*exe_bytes), found->get<std::string>());
}

fs::path upgrade_data_root(const fs::path& fallback) {
  auto value = unicode_env(upgrade_data_root_var);
  if (!value) return fallback;
  // White space is only tested; the value is returned untrimmed, so " /d " stays " /d ".
  if (text::trim_white_space(*value).empty()) return fallback;
  return fs::path(*value);
}

}  // namespace launcher::selfupdate
