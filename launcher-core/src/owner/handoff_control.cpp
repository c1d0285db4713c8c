/*
 * Does the once-only discovery withdrawal; with no shared flag it does nothing.
 */
#include "owner/handoff_control.hpp"

#include "owner/discovery.hpp"

namespace launcher::owner {

void HandoffControl::unpublish_discovery() {
  if (!unpublished) return;
  unpublish_discovery_once(*unpublished, data_root);
}

}  // namespace launcher::owner
