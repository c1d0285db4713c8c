// Payload archives of any bytes, read as gzip-tar and as ZIP: nothing crashes, and every admitted
// member has a normalised, unique name and stays within the limits.
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "selfupdate/payload_archive.hpp"

namespace {

// Inputs up to 256 KiB go to the payload extractor once for each of the two OS names, and each
// member list it returns passes through check_members, which aborts through payload_violated at
// the first broken rule so that the report names it.
constexpr std::size_t longest_archive = 256 * 1024;

[[noreturn]] void payload_violated(const char* what) {
  std::fprintf(stderr, "violation: %s\n", what);
  std::abort();
}

void check_members(const std::vector<launcher::selfupdate::PayloadMember>& members) {
  std::unordered_set<std::string> seen;
  std::uint64_t total = 0;
  for (const auto& member : members) {
    const std::string& name = member.name;
    if (name.empty() || name.front() == '/' || name.back() == '/' ||
        name.find("//") != std::string::npos || name.find('\\') != std::string::npos) {
      payload_violated("a member name is not normalised");
    }
    // Splits on "/" to test each component; for "a/../b" the second part is "..". Empty parts
    // can't occur because leading, trailing and doubled slashes were already refused.
    std::string_view rest(name);
    while (!rest.empty()) {
      const auto slash = rest.find('/');
      const auto part = rest.substr(0, slash);
      if (part == "." || part == "..") payload_violated("a member name holds a dot component");
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!seen.insert(name).second) payload_violated("a member name repeats");
    total += member.bytes.size();
  }
  // A successful extraction must yield at least one member, and the summed size of all members is
  // checked against the content limit.
  if (members.empty() || members.size() > launcher::selfupdate::payload_member_limit ||
      total > launcher::selfupdate::payload_content_limit) {
    payload_violated("the limits do not hold");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > longest_archive) return 0;
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  using launcher::catalog::OsName;
  for (auto os : {OsName::linux, OsName::windows}) {
    if (auto members = launcher::selfupdate::extract_payload_archive(archive, os)) {
      check_members(*members);
    }
  }
  return 0;
}
