// A buffered JSON value: what the text reader holds when a value must be read later (details or
// data that come before their tag). Unlike a JSON object value it keeps repeated keys and
// document order; strings hold their escapes decoded, and integers stay apart from floats.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace launcher::codec {

struct TreeMember;

struct Tree {
  using Array = std::vector<Tree>;
  using Object = std::vector<TreeMember>;
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      value;
};

struct TreeMember {
  std::string key;
  Tree value;
};

}  // namespace launcher::codec
