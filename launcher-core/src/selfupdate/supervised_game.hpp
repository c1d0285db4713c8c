// One running game handed over by a self-update, as the supervision export lists it: what the
// new owner needs to recognise the game's process and adopt it. A missing channel or profile
// reads as empty text. A plain value; any thread.
// Stable: read back from the supervision export written by the previous owner.
#pragma once

#include <cstdint>
#include <string>

#include "codec/codec.hpp"

namespace launcher::selfupdate {

struct SupervisedGameProcess {
  std::string game;
  std::string channel;
  std::string profile;
  std::uint32_t pid = 0;
  std::uint64_t process_start_time_nanos = 0;  // saturated at the largest 64-bit value
  std::string boot_identity;

  friend bool operator==(const SupervisedGameProcess&, const SupervisedGameProcess&) = default;
};

}  // namespace launcher::selfupdate

namespace launcher::codec {

template <>
struct RecordTraits<selfupdate::SupervisedGameProcess> {
  using R = selfupdate::SupervisedGameProcess;
  static constexpr std::string_view name = "SupervisedGameProcess";
  static constexpr auto fields = std::tuple{
      field("game", &R::game),
      field("channel", &R::channel).defaults([] { return std::string(); }),
      field("profile", &R::profile).defaults([] { return std::string(); }),
      field("pid", &R::pid),
      field("process_start_time_nanos", &R::process_start_time_nanos),
      field("boot_identity", &R::boot_identity),
  };
};

}  // namespace launcher::codec
