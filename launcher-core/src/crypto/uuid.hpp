// Random version-4 UUIDs in their hyphenated lowercase text form ("xxxxxxxx-xxxx-4xxx-yxxx-
// xxxxxxxxxxxx"), from the system's cryptographic random source. Any thread.
#pragma once

#include <expected>
#include <string>

#include "error.hpp"

namespace launcher::crypto {

// Fails with `Io` only when the random source cannot deliver.
std::expected<std::string, CoreError> random_uuid();

}  // namespace launcher::crypto
