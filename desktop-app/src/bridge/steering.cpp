#include "bridge/steering.hpp"

namespace launcher::app::bridge {

std::optional<std::string> steering_var(const EnvLookup &, const char *) {
  return std::nullopt;
}

std::expected<std::optional<DevFixtureSteering>, CoreError>
build_steering(bool, const EnvLookup &) {
  return std::nullopt;
}

void apply_check_steering(api::CheckUpdatesRequest &,
                          const DevFixtureSteering &) {}
void apply_news_steering(api::FetchNewsRequest &, const DevFixtureSteering &) {}
void apply_install_steering(api::InstallUpdateRequest &,
                            const DevFixtureSteering &) {}

} // namespace launcher::app::bridge
