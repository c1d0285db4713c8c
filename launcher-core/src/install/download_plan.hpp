// The announcements an install makes about the bytes it is going to transfer, so that its
// progress can be reported against the whole install and not only the transfer in flight.
//
// Plain values; any thread.
#pragma once

#include <cstdint>

namespace launcher::install {

struct DownloadPlan {
  enum class Kind : std::uint8_t {
    planned_total,   // once, before the transfers: the bytes of every transfer planned
    patch_planned,   // before a patch attempt's blob is fetched: the blob's size
    patch_fallback,  // a patch attempt failed; the whole artifact follows: its size
  };
  Kind kind = Kind::planned_total;
  std::uint64_t bytes = 0;

  friend bool operator==(const DownloadPlan&, const DownloadPlan&) = default;
};

}  // namespace launcher::install
