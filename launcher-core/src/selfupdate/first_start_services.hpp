// The bootstrap services of this build: the pre-election observer (with the real process
// operations, the system clock and the discovery's epoch), whether this process is the bound
// upgrade child, start-up recovery from the self-update journal, the generation pointer, the
// generations' entry points and checks, and the first-install seed. Stateless; any thread.
#pragma once

#include <memory>

#include "selfupdate/bootstrap_services.hpp"

namespace launcher::selfupdate {

std::shared_ptr<BootstrapServices> first_start_services();

}  // namespace launcher::selfupdate
