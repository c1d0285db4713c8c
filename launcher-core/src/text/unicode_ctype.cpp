/*
 * Creates the C.UTF-8 LC_CTYPE locale once, on the first call.
 */
#include "text/unicode_ctype.hpp"

namespace launcher::text {

locale_t unicode_ctype() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

}  // namespace launcher::text
