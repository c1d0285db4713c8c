/*
 * The default value holds an empty PEM and no routes behind shared immutable pointers, so every
 * copy of a FetchConfig shares one string and one map; for_tests replaces timings, PEM and routes.
 */
#include "net/fetch_config.hpp"

namespace launcher::net {

FetchConfig::FetchConfig()
    : ca_pem_(std::make_shared<const std::string>()),
      routes_(std::make_shared<const std::map<std::string, std::uint16_t>>()) {}

FetchConfig FetchConfig::for_tests(std::string ca_pem, std::map<std::string, std::uint16_t> routes,
                                   FetchTimings timings) {
  FetchConfig config;
  config.timings_ = timings;
  config.ca_pem_ = std::make_shared<const std::string>(std::move(ca_pem));
  config.routes_ = std::make_shared<const std::map<std::string, std::uint16_t>>(std::move(routes));
  return config;
}

}  // namespace launcher::net
