// Applies a patch whose stream inflates to far more than this process may hold: the address space
// is limited to what the process uses plus a margin before the attempt. Prints the refusal on
// standard error; exits 0 when the attempt was refused as a limit, 1 otherwise.
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "crypto/sha256.hpp"
#include "patch/apply.hpp"

namespace {

constexpr std::size_t member_content = 16 << 20;
constexpr int member_count = 8;  // 128 MiB of patch stream
constexpr rlim_t address_margin = rlim_t{64} << 20;

std::string gzip_of_zeros(std::size_t size) {
  std::string zeros(size, '\0');
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size), '\0');
  z.next_in = reinterpret_cast<Bytef*>(zeros.data());
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

rlim_t address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

int main() {
  std::string member = gzip_of_zeros(member_content);
  launcher::patch::Bytes blob;
  for (int i = 0; i < member_count; ++i) blob.insert(blob.end(), member.begin(), member.end());
  std::string blob_sha = launcher::crypto::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  launcher::patch::Bytes base = {'b', 'a', 's', 'e'};
  std::string base_sha = launcher::crypto::sha256_hex("base");

  rlimit limit{address_space_in_use() + address_margin, address_space_in_use() + address_margin};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  auto out = launcher::patch::apply_patch_with_limits(std::move(base), std::move(blob), blob_sha,
                                                      base_sha, 0, std::string(64, '0'), {});
  if (out) return 1;
  std::fprintf(stderr, "%s\n", out.error().message.c_str());
  return out.error().kind == launcher::patch::PatchErrorKind::LimitExceeded ? 0 : 1;
}
