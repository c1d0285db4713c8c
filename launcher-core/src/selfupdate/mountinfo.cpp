/*
 * Finds the mount source of the AppImage mount that holds an executable by scanning a mountinfo
 * table line by line. Each line is split at " - ". The mount point, the fifth whitespace field
 * before it, is unescaped and kept only if it starts with the AppImage prefix and contains the
 * executable. Among such lines the longest mount point wins, and its source, the second field
 * after the separator, is returned unescaped. mountinfo_backing_image only adds the file read in
 * front of the parse.
 */
#include "selfupdate/mountinfo.hpp"

#include <charconv>
#include <vector>

#include "selfupdate/document_read.hpp"

namespace launcher::selfupdate {

namespace {

constexpr std::string_view mountinfo_separator = " - ";
constexpr std::size_t mount_point_field = 4;   // zero-based: id, parent, major:minor, root, point
constexpr std::size_t mount_source_field = 1;  // after the separator: type, source

// Splits on runs of any ASCII whitespace, so leading, trailing and repeated blanks yield no empty
// fields.
std::vector<std::string_view> mountinfo_fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The executable is the mount point or lies under it, whole components compared.
bool lies_under_mount(std::string_view executable, std::string_view mount_point) {
  // Example: the mount "/tmp/.mount_abc" contains "/tmp/.mount_abc/usr/x" because the next
  // character is '/'. It does not contain "/tmp/.mount_abcd/x", whose next character is 'd'.
  if (executable.substr(0, mount_point.size()) != mount_point) return false;
  if (executable.size() == mount_point.size()) return true;
  // A mount point ending in '/' already marks the component boundary, so any longer executable
  // path with that prefix lies under it.
  if (!mount_point.empty() && mount_point.back() == '/') return true;
  return executable[mount_point.size()] == '/';
}

// Values 0x80 to 0xFF are written as two-byte UTF-8; for example, 0xE9 becomes 0xC3 0xA9. Callers
// pass at most 255.
void append_code_point(std::string& out, unsigned value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
  } else {
    out.push_back(static_cast<char>(0xC0 | (value >> 6)));
    out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
  }
}

}  // namespace

std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  std::size_t i = 0;
  while (i < field.size()) {
    // A backslash that ends the field is copied as an ordinary character.
    if (field[i] != '\\' || i + 1 == field.size()) {
      out.push_back(field[i++]);
      continue;
    }
    // Up to three characters follow the backslash, and fewer near the end of the field. When they
    // do not form an escape, they are copied verbatim and skipped, so they are not rescanned for
    // another backslash.
    const std::string_view candidate = field.substr(i + 1, 3);
    std::string_view digits = candidate;
    // A leading '+' is dropped before the digit check, so "\+12" is read from the two digits "12".
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned value = 0;
    bool valid = !digits.empty();
    for (char c : digits) valid = valid && c >= '0' && c <= '7';
    if (valid) {
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
      // Example: "\040" gives 32, a space. "\777" gives 511, which is over 255, so it is copied as
      // it stands.
      valid = ec == std::errc{} && end == digits.data() + digits.size() && value <= 255;
    }
    if (valid) {
      append_code_point(out, value);
    } else {
      out.push_back('\\');
      out.append(candidate);
    }
    i += 1 + candidate.size();
  }
  return out;
}

std::optional<std::string> parse_mountinfo_backing(std::string_view table,
                                                   const std::filesystem::path& executable) {
  const std::string exe = executable.string();
  std::optional<std::string> best_source;
  std::size_t best_length = 0;
  while (!table.empty()) {
    const auto newline = table.find('\n');
    std::string_view line = table.substr(0, newline);
    table = newline == std::string_view::npos ? std::string_view{} : table.substr(newline + 1);
    // A carriage return is dropped only from a line that a newline ended.
    if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    const auto separator = line.find(mountinfo_separator);
    if (separator == std::string_view::npos) continue;
    const auto before = mountinfo_fields(line.substr(0, separator));
    // Lines with too few fields before the separator are skipped rather than failing the whole
    // table.
    if (before.size() <= mount_point_field) continue;
    const std::string mount_point = unescape_mount_field(before[mount_point_field]);
    if (!mount_point.starts_with(appimage_mount_prefix) || !lies_under_mount(exe, mount_point)) {
      continue;
    }
    const auto after = mountinfo_fields(line.substr(separator + mountinfo_separator.size()));
    if (after.size() <= mount_source_field) continue;
    // The strict comparison keeps the first of equally long mount points.
    if (!best_source || mount_point.size() > best_length) {
      best_source = unescape_mount_field(after[mount_source_field]);
      best_length = mount_point.size();
    }
  }
  return best_source;
}

std::optional<std::string> mountinfo_backing_image(const std::filesystem::path& mountinfo,
                                                   const std::filesystem::path& executable) {
  auto table = read_self_update_document(mountinfo);
  // An unreadable file gives none, the same answer as a table with no matching mount.
  if (!table) return std::nullopt;
  return parse_mountinfo_backing(*table, executable);
}

}  // namespace launcher::selfupdate
