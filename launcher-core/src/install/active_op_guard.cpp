/*
 * Inserts a (game, channel, operation id) triple into the shared set when armed and erases it when
 * the guard is destroyed. A moved-from guard has a null set, so its destructor erases nothing.
 */
#include "install/active_op_guard.hpp"

#include <mutex>

namespace launcher::install {

ActiveOpGuard ActiveOpGuard::arm(std::shared_ptr<ActiveOpSet> set, std::string_view game,
                                 std::string_view channel, std::string_view operation_id) {
  Key key{std::string(game), std::string(channel), std::string(operation_id)};
  {
    const std::lock_guard lock(set->mutex);
    set->entries.insert(key);
  }
  return ActiveOpGuard(std::move(set), std::move(key));
}

ActiveOpGuard::~ActiveOpGuard() {
  if (!set_) return;
  const std::lock_guard lock(set_->mutex);
  set_->entries.erase(key_);
}

}  // namespace launcher::install
