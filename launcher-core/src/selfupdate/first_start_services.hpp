// The bootstrap services of a build without self-update: enough for a daemon to start on a data
// root that no self-update has touched, and a refusal for one that a self-update has.
//
// Seeding lays nothing down (the process serves), the pre-election observer always proceeds, no
// process is a bound upgrade child, and an executable belongs to no generation. Where a
// self-update journal or a generation pointer would have to be read or acted on, the answer is
// `SelfUpdateBlocked`, so that no owner is admitted on a data root it cannot judge. Stateless;
// any thread.
#pragma once

#include <memory>

#include "selfupdate/bootstrap_services.hpp"

namespace launcher::selfupdate {

std::shared_ptr<BootstrapServices> first_start_services();

}  // namespace launcher::selfupdate
