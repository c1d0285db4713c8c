// How every HTTP client of the daemon is built: whom TLS trusts, where names lead, and the time
// limits of a fetch. The daemon makes one value at start and hands it to every engine that
// fetches; nothing read at run time (environment, files) changes trust or routing.
//
// A plain value, immutable once made; any thread, copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace launcher::net {

struct FetchTimings {
  std::chrono::nanoseconds connect = std::chrono::seconds(5);  // per connection attempt
  std::chrono::nanoseconds head = std::chrono::seconds(30);    // first request to the last head
  std::chrono::nanoseconds stall = std::chrono::seconds(60);   // between body chunks
};

class FetchConfig {
 public:
  // The system's certificate store; names resolved by the system; the default time limits.
  FetchConfig();

  // For tests only: trusts the PEM certificate `ca_pem` and nothing else, and connects each host
  // name of `routes` to 127.0.0.1 on the given port, so URLs keep their production form.
  static FetchConfig for_tests(std::string ca_pem, std::map<std::string, std::uint16_t> routes,
                               FetchTimings timings = {});

  const FetchTimings& timings() const { return timings_; }
  // Empty for the system store.
  const std::string& ca_pem() const { return *ca_pem_; }
  const std::map<std::string, std::uint16_t>& routes() const { return *routes_; }

 private:
  FetchTimings timings_;
  std::shared_ptr<const std::string> ca_pem_;
  std::shared_ptr<const std::map<std::string, std::uint16_t>> routes_;
};

}  // namespace launcher::net
