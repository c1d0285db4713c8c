// The bootstrap services of this build: the generation pointer, the generations' entry points and
// checks, the first-install seed, and start-up recovery on a data root without a self-update
// journal (the active generation of the pointer is verified and selected).
//
// The pre-election observer always proceeds, no process is a bound upgrade child, and a present
// self-update journal is answered with `SelfUpdateBlocked`, so that no owner is admitted on a data
// root whose interrupted update it cannot carry on. Stateless; any thread.
#pragma once

#include <memory>

#include "selfupdate/bootstrap_services.hpp"

namespace launcher::selfupdate {

std::shared_ptr<BootstrapServices> first_start_services();

}  // namespace launcher::selfupdate
