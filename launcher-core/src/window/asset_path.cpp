/*
 * Turns a request path into candidate keys for the embedded page, and an asset address into a
 * cached news image file under the default data root, which it then reads. Both paths decode
 * percent escapes the same lossy way, so invalid UTF-8 becomes U+FFFD before any path test.
 * news_image_path checks text only. read_news_image then walks the directories with openat and
 * O_NOFOLLOW, so a link below the root is not followed.
 */
#include "window/asset_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/unique_fd.hpp"

namespace launcher::window {
namespace {

// -1 marks a non-hex character, so a "%" not followed by two hex digits is copied as it stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of the valid UTF-8 sequence at the start of `bytes`, or 0.
std::size_t utf8_sequence(std::string_view bytes) {
  // Callers pass a non-empty view; the decode loop calls this only while rest is non-empty.
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t len = 0;
  std::uint32_t min = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (bytes.size() < len) return 0;
  // 0x7F >> len keeps the lead byte's payload bits: five bits (0x1F) for len 2, four (0x0F) for
  // len 3, three (0x07) for len 4.
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF, and UTF-16 surrogates. For example, C0 80 gives
  // cp 0, which is below the minimum of 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// A single path component: not empty, not a dot entry, and with no slash or NUL.
bool plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) {
  std::string raw;
  raw.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size requires both hex digits to be present. For example, "a%41" decodes to "aA",
    // while a trailing "%4" is kept. "%2F" becomes a real "/".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(text[i]);
  }
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw;
  while (!rest.empty()) {
    const auto len = utf8_sequence(rest);
    // A bad byte consumes only itself. Continuation bytes that follow are bad leads too, so each
    // becomes its own U+FFFD.
    if (len == 0) {
      out += replacement;
      rest.remove_prefix(1);
    } else {
      out += rest.substr(0, len);
      rest.remove_prefix(len);
    }
  }
  return out;
}

// For example, "/docs/" becomes "docs" and yields "/docs", "/docs.html", "/docs/index.html" and
// "/index.html", so the index page is always the last fallback.
std::vector<std::string> asset_candidates(std::string_view request_path) {
  std::string path = percent_decode_lossy(request_path);
  // Only one slash is dropped at each end, so "//x" keeps "/x" and gives the key "//x".
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + path;
  return {key, key + ".html", key + "/index.html", "/index.html"};
}

// For example, with root /data, "/%2Fdata%2Fnews%2Fg%2Fimages%2Fa.png" decodes to
// "/data/news/g/images/a.png" and yields that path.
std::optional<std::filesystem::path> news_image_path(std::string_view url_path,
                                                     const std::filesystem::path& default_root) {
  if (url_path.starts_with('/')) url_path.remove_prefix(1);
  const std::string decoded = percent_decode_lossy(url_path);
  const std::string prefix = (default_root / "news").string() + "/";
  // The prefix is built from the root's own text, so only an absolute root can match the decoded
  // absolute path.
  if (!default_root.is_absolute() || !decoded.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(decoded).substr(prefix.size());
  // <game>/images/<file>
  const auto first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const auto game = rest.substr(0, first);
  rest.remove_prefix(first + 1);
  if (!rest.starts_with("images/")) return std::nullopt;
  const auto file = rest.substr(std::string_view("images/").size());
  // The file must be a single component, so "images/sub/a.png" fails because "sub/a.png" holds a
  // "/". A ".." game or file fails too.
  if (!plain_component(game) || !plain_component(file)) return std::nullopt;
  return default_root / "news" / std::string(game) / "images" / std::string(file);
}

std::expected<std::string, CoreError> read_news_image(const std::filesystem::path& default_root,
                                                      const std::filesystem::path& image) {
  const auto fail = [] { return std::unexpected(CoreError::from_errno(errno)); };
  // The root itself is opened following links; only the components below it refuse them.
  files::UniqueFd dir(::open(default_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail();
  const auto relative = image.lexically_relative(default_root);
  std::vector<std::string> parts(relative.begin(), relative.end());
  // Must be exactly news, game, images and file. Any other shape is reported as ENOENT.
  if (parts.size() != 4) {
    errno = ENOENT;
    return fail();
  }
  // The first three parts must be real directories. With O_DIRECTORY and O_NOFOLLOW, a symlink
  // among them fails to open.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    files::UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail();
    dir = std::move(next);
  }
  files::UniqueFd file(
      ::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return fail();
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return fail();
  // A fifo or device could still be opened, so only regular files are read and anything else is
  // EINVAL.
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return fail();
  }
  std::string bytes;
  char buffer[65536];
  for (;;) {
    // Reads to end of file in 64 KiB chunks, retrying a read interrupted by a signal. No size
    // limit is applied.
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace launcher::window
