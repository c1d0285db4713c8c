/*
 * Detects staff material in bytes and parsed JSON: a fixed marker rebuilt once from a masked
 * table, and staff tokens. Text is tested as it stands and again after repeated percent-decoding,
 * so encoded copies are caught. check_decoded_staff_strings sends every key and string of a value
 * through these tests and stops at the first hit.
 */
#include "catalog/staff_screen.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "codec/utf8.hpp"

namespace launcher::catalog {
namespace {

// The marker is not kept in the program as it reads: each byte is stored combined with the mask.
constexpr unsigned char canary_mask = 0x5A;
// Each entry XOR canary_mask gives one marker byte; staff_canary rebuilds the 23 bytes in order.
constexpr std::array<unsigned char, 23> masked_canary = {
    0x35, 0x29, 0x2e, 0x28, 0x3f, 0x36, 0x77, 0x29, 0x2e, 0x3b, 0x3c, 0x3c,
    0x77, 0x37, 0x3b, 0x2e, 0x3f, 0x28, 0x33, 0x3b, 0x36, 0x77, 0x6b,
};
constexpr int decode_passes = 4;
constexpr std::size_t token_min_digits = 8;
constexpr std::array<std::string_view, 2> token_patterns = {"launcher-staff-", "staff-"};

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each '%' followed by two hex digits of either case into one byte and copies every other
// byte as it is; the result tells fully_decode_bytes whether to run another pass.
bool decode_pass(std::string_view in, std::string& out) {
  out.clear();
  bool decoded = false;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_digit(static_cast<unsigned char>(in[i + 1]));
      const int lo = hex_digit(static_cast<unsigned char>(in[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        decoded = true;
        continue;
      }
    }
    out += in[i];
  }
  return decoded;
}

// carries_staff_material already tests the decoded marker; the last line adds the token test on
// the decoded text.
bool screen_text(std::string_view text) {
  if (carries_staff_material(text) || bytes_contain_staff_token(text)) return true;
  return bytes_contain_staff_token(fully_decode_bytes(text));
}

// Numbers, booleans and null are never screened; object keys are screened as well as values.
bool screen_value(const nlohmann::ordered_json& value) {
  if (value.is_string()) return screen_text(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      if (screen_text(key) || screen_value(member)) return true;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (screen_value(element)) return true;
    }
  }
  return false;
}

}  // namespace

const std::string& staff_canary() {
  static const std::string canary = [] {
    std::string text(masked_canary.size(), '\0');
    for (std::size_t i = 0; i < masked_canary.size(); ++i) {
      text[i] = static_cast<char>(masked_canary[i] ^ canary_mask);
    }
    // A marker that is not valid UTF-8 stops the process at first use instead of returning.
    if (!codec::is_valid_utf8(text)) {
      std::fputs("the canary is ASCII\n", stderr);
      std::abort();
    }
    return text;
  }();
  return canary;
}

std::string fully_decode_bytes(std::string_view bytes) {
  std::string current(bytes);
  std::string next;
  // Example: '%2541' becomes '%41' in pass one and 'A' in pass two; pass three decodes nothing, so
  // 'A' is returned.
  for (int pass = 0; pass < decode_passes; ++pass) {
    if (!decode_pass(current, next)) return current;
    current.swap(next);
  }
  return current;
}

bool carries_staff_material(std::string_view bytes) {
  const std::string& canary = staff_canary();
  if (bytes.find(canary) != std::string_view::npos) return true;
  return fully_decode_bytes(bytes).find(canary) != std::string::npos;
}

bool bytes_contain_staff_token(std::string_view bytes) {
  for (auto pattern : token_patterns) {
    std::size_t from = 0;
    while (true) {
      const auto at = bytes.find(pattern, from);
      if (at == std::string_view::npos) break;
      std::size_t digits = 0;
      // Counting stops at token_min_digits: 'staff-1234abcd' qualifies, while 'staff-1234abc' has
      // only 7 digits and does not.
      for (std::size_t i = at + pattern.size(); i < bytes.size() && digits < token_min_digits;
           ++i) {
        if (hex_digit(static_cast<unsigned char>(bytes[i])) < 0) break;
        ++digits;
      }
      if (digits >= token_min_digits) return true;
      // Resuming one byte past the match finds every later occurrence, including one that follows
      // a short run.
      from = at + 1;
    }
  }
  return false;
}

std::expected<void, CatalogError> check_decoded_staff_strings(const nlohmann::ordered_json& value) {
  if (screen_value(value)) return std::unexpected(CatalogError::staff_material_forbidden());
  return {};
}

}  // namespace launcher::catalog
