/*
 * Runs a patch attempt as a chain of stages: check the blob and base digests, gunzip the blob,
 * read its plan, expand the base into the delta-friendly old image, apply the bsdiff delta,
 * recompress, then check the output's size and digest. Each stage's input is freed as soon as the
 * next stage has been built, and a bad_alloc anywhere in the chain becomes a LimitExceeded
 * refusal.
 */
#include "patch/apply.hpp"

#include <fmt/format.h>

#include <new>
#include <string>

#include "crypto/sha256.hpp"
#include "patch/bsdiff.hpp"
#include "patch/delta_friendly.hpp"
#include "patch/gunzip.hpp"
#include "patch/plan.hpp"
#include "patch/recompress.hpp"

namespace launcher::patch {
namespace {

// The delta's positions are 32-bit signed on the publishing side.
constexpr std::uint64_t delta_friendly_old_bound = 2'147'483'647;

std::string patch_sha256_hex(std::span<const std::uint8_t> bytes) {
  crypto::Sha256 hasher;
  hasher.update(std::as_bytes(bytes));
  return hasher.finish_hex();
}

// Gives the buffer's memory back at once: a patch attempt may hold gigabytes, and each buffer is
// needed only until the next stage has read it.
void release_patch_buffer(Bytes& buffer) {
  // Swapping with an empty vector frees the capacity too; clear() would keep the allocation.
  Bytes().swap(buffer);
}

PatchOutcome apply_in_memory(Bytes base, Bytes blob, std::string_view blob_sha256,
                             std::string_view base_sha256, std::uint64_t target_size,
                             std::string_view target_sha256, const PatchLimits& limits) {
  // Digests are compared as exact text, so a reference in a different letter case counts as a
  // mismatch.
  if (patch_sha256_hex(blob) != blob_sha256) {
    return refuse(PatchErrorKind::BlobMismatch, "patch blob sha256 mismatch");
  }
  if (patch_sha256_hex(base) != base_sha256) {
    return refuse(PatchErrorKind::BaseMismatch, "base from_hash mismatch");
  }
  // Refused before any decompression, so an oversized target costs only the two hashes.
  if (target_size > limits.work_cap) {
    return refuse(PatchErrorKind::LimitExceeded,
                  fmt::format("expected output {} exceeds the {} byte work cap", target_size,
                              limits.work_cap));
  }
  auto stream = gunzip_capped(blob, limits.decompressed_cap);
  // Freed before the error check, since the blob is needed on neither path.
  release_patch_buffer(blob);
  if (!stream) return std::unexpected(std::move(stream.error()));
  auto plan = read_plan(*stream, limits.range_cap);
  release_patch_buffer(*stream);
  if (!plan) return std::unexpected(std::move(plan.error()));

  auto old_image = delta_friendly(base, plan->uncompress_ranges, limits.work_cap);
  release_patch_buffer(base);
  if (!old_image) return std::unexpected(std::move(old_image.error()));
  // Example: an expanded image of 2'147'483'648 bytes is refused here even when it is under the
  // work cap.
  if (old_image->size() > delta_friendly_old_bound) {
    return refuse(PatchErrorKind::LimitExceeded, "delta-friendly old image exceeds the i32 bound");
  }
  auto new_image = bsdiff_apply(*old_image, plan->delta, limits);
  // Both the old image and the delta are done with once bsdiff has produced the new image.
  release_patch_buffer(*old_image);
  release_patch_buffer(plan->delta);
  if (!new_image) return std::unexpected(std::move(new_image.error()));
  auto output = recompress(*new_image, plan->recompress_ranges, limits.work_cap);
  release_patch_buffer(*new_image);
  if (!output) return std::unexpected(std::move(output.error()));

  std::string digest = patch_sha256_hex(*output);
  // Size and digest must both match; the message carries both pairs so the mismatch can be read
  // from it.
  if (output->size() != target_size || digest != target_sha256) {
    return refuse(PatchErrorKind::OutputMismatch,
                  fmt::format("patched output size={}/sha256={} does not match size={}/sha256={}",
                              output->size(), digest, target_size, target_sha256));
  }
  return std::move(*output);
}

}  // namespace

PatchOutcome apply_patch_with_limits(Bytes base, Bytes blob, std::string_view blob_sha256,
                                     std::string_view base_sha256, std::uint64_t target_size,
                                     std::string_view target_sha256, const PatchLimits& limits) {
  try {
    return apply_in_memory(std::move(base), std::move(blob), blob_sha256, base_sha256, target_size,
                           target_sha256, limits);
  } catch (const std::bad_alloc&) {
    // Memory is a cap like the others: the caller falls back to a whole download. The buffers
    // of the attempt are gone by now.
    return refuse(PatchErrorKind::LimitExceeded, "patch attempt exceeds the available memory");
  }
}

}  // namespace launcher::patch
