// The registration of one running install in its store's set of running installs, for as long as
// the guard lives. Any thread; the set's mutex is held only to insert or remove.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "install/store.hpp"

namespace launcher::install {

// Arming a triple already present is no error; releasing either registration removes it.
class ActiveOpGuard {
 public:
  static ActiveOpGuard arm(std::shared_ptr<ActiveOpSet> set, std::string_view game,
                           std::string_view channel, std::string_view operation_id);
  ActiveOpGuard(ActiveOpGuard&&) noexcept = default;
  ActiveOpGuard& operator=(ActiveOpGuard&&) = delete;
  ActiveOpGuard(const ActiveOpGuard&) = delete;
  ~ActiveOpGuard();

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  ActiveOpGuard(std::shared_ptr<ActiveOpSet> set, Key key)
      : set_(std::move(set)), key_(std::move(key)) {}
  std::shared_ptr<ActiveOpSet> set_;
  Key key_;
};

}  // namespace launcher::install
