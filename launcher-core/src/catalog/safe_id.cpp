/*
 * Tests whether text is a safe id by its length, its first byte and then every later byte.
 */
#include "catalog/safe_id.hpp"

namespace launcher::catalog {

namespace {
bool lower_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

bool is_safe_id(std::string_view text) {
  if (text.empty() || text.size() > safe_id_max_len) return false;
  // '-game' and '_x' fail here; 'game-1' passes.
  if (!lower_alnum(text.front())) return false;
  for (char c : text.substr(1)) {
    if (!lower_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

}  // namespace launcher::catalog
