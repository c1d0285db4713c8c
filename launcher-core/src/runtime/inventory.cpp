#include "runtime/inventory.hpp"

namespace launcher::runtime {

std::expected<void, CoreError> strip_single_top_dir(const files::CapDir&) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "strip"));
}

std::expected<std::vector<catalog::RuntimeFile>, CoreError> build_inventory(const files::CapDir&,
                                                                            std::string_view) {
  return std::unexpected(CoreError::not_implemented("resolve_runtime", "rt-archive", "inventory"));
}

}  // namespace launcher::runtime
