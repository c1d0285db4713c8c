// The C library's Unicode character classes and case mappings (the "C.UTF-8" LC_CTYPE), as a
// locale object made once and never changed, for the *_l functions; the process locale is never
// touched. Null when the C library has no such locale. Any thread.
#pragma once

#include <locale.h>

namespace launcher::text {

locale_t unicode_ctype();

}  // namespace launcher::text
