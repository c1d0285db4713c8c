/*
 * Finds a page file in the compiled table by exact key, decodes its Brotli bytes in fixed-size
 * chunks, and names a content type from a key's extension. `resolve_asset` walks the candidate
 * keys for a request path in order and stops at the first one that decodes. Each lookup scans the
 * table from the start and decodes again, so nothing is cached between calls.
 */
#include "shell/page_assets.hpp"

#include <brotli/decode.h>
#include <spdlog/spdlog.h>

#include <array>
#include <memory>

#include "window/asset_path.hpp"

namespace launcher::app::shell {
namespace {

// Used both as the most input fed to the decoder per pass and as the size of the output buffer
// drained per call.
constexpr std::size_t window_size = 4096;

// Each outer pass feeds one input chunk, for example 4096, 4096 and then 1808 bytes for a
// 10000-byte entry. The inner loop keeps draining output while the decoder reports that its buffer
// was full.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stored) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stored.size());
  std::array<std::uint8_t, window_size> output{};
  std::size_t offset = 0;
  for (;;) {
    const std::size_t chunk = std::min(window_size, stored.size() - offset);
    std::size_t available_in = chunk;
    const std::uint8_t* next_in = stored.data() + offset;
    BrotliDecoderResult result;
    do {
      std::size_t available_out = output.size();
      std::uint8_t* next_out = output.data();
      result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                             &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Only the bytes the decoder actually consumed count. Whatever is left in `available_in` is
    // offered again at the start of the next chunk.
    offset += chunk - available_in;
    // A stream that ends before all stored bytes are consumed is rejected, so trailing bytes after
    // a complete stream yield nothing.
    if (result == BROTLI_DECODER_RESULT_SUCCESS)
      return offset == stored.size() ? std::optional(out) : std::nullopt;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // All input is consumed but the decoder still wants more, so the stream ended early.
    if (offset == stored.size()) return std::nullopt;  // truncated
  }
}

}  // namespace

std::optional<std::string> decode_asset(std::string_view key) {
  for (const auto& asset : page_assets()) {
    if (asset.key == key) return brotli_decode(asset.stored);
  }
  return std::nullopt;
}

std::optional<ServedAsset> resolve_asset(std::string_view request_path) {
  const auto candidates = window::asset_candidates(request_path);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Reached only after every earlier candidate failed to decode. With a single candidate, the
    // message is logged before that candidate is tried.
    if (i + 1 == candidates.size()) {
      spdlog::debug("asset {} not found; fallback to index.html", candidates.front());
    }
    if (auto bytes = decode_asset(candidates[i]))
      return ServedAsset{candidates[i], std::move(*bytes)};
  }
  return std::nullopt;
}

// The first suffix that matches wins, and matching is case-sensitive. So "/app.js" gives
// "text/javascript", while "/A.HTML" or "/map.bin" give the octet-stream default.
std::string_view content_type(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"},    {".css", "text/css"},
      {".png", "image/png"},     {".woff2", "font/woff2"},      {".txt", "text/plain"},
      {".svg", "image/svg+xml"}, {".json", "application/json"},
  };
  for (const auto& [ext, type] : types) {
    if (key.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

}  // namespace launcher::app::shell
