// Shows bytes as text: valid UTF-8 passes unchanged, every maximal invalid subsequence becomes one
// U+FFFD. Used for names and paths in messages and listings. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace launcher::text {

std::string utf8_lossy(std::string_view bytes);

}  // namespace launcher::text
