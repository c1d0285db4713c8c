// The `Io` error of the install store and the install transaction: a fixed context naming the step
// that failed, ": ", and the underlying error's text. A pure function; any thread.
#pragma once

#include <string_view>

#include "error.hpp"
#include "files/io_error.hpp"

namespace launcher::install {

CoreError io_err(std::string_view context, const files::IoError& error);
CoreError io_err(std::string_view context, std::string_view error_text);

}  // namespace launcher::install
