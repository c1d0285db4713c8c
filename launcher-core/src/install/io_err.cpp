/*
 * Builds an Io error whose text is "context: text", e.g. "record dir open failed: denied"; the
 * IoError overload forwards its text.
 */
#include "install/io_err.hpp"

#include <string>

namespace launcher::install {

CoreError io_err(std::string_view context, const files::IoError& error) {
  return io_err(context, error.text());
}

CoreError io_err(std::string_view context, std::string_view error_text) {
  std::string text(context);
  text += ": ";
  text += error_text;
  return CoreError::io(std::move(text));
}

}  // namespace launcher::install
