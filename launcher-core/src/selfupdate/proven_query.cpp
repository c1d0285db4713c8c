#include "selfupdate/proven_query.hpp"

#include <nlohmann/json.hpp>

#include "net/buffered_reader.hpp"
#include "owner/discovery.hpp"

namespace launcher::selfupdate {

ProvenConnection::ProvenConnection(files::UniqueFd fd, Duration timeout)
    : fd_(std::move(fd)),
      timeout_(timeout),
      reader_(std::make_unique<net::BufferedReader>(fd_.get())) {}
ProvenConnection::~ProvenConnection() = default;
ProvenConnection::ProvenConnection(ProvenConnection&&) noexcept = default;
ProvenConnection& ProvenConnection::operator=(ProvenConnection&&) noexcept = default;

std::optional<ProvenConnection> open_proven_connection(const owner::IpcInfo&, Duration) {
  return std::nullopt;
}
std::optional<nlohmann::ordered_json> request_proven_response(ProvenConnection&,
                                                              const owner::IpcInfo&,
                                                              std::string_view,
                                                              const nlohmann::ordered_json&) {
  return std::nullopt;
}
bool activation_status_proven(const ProcessOps&, const owner::IpcInfo&, const ProofExpectation&,
                              const ChildProcessIdentity&, Duration) {
  return false;
}
bool discovery_endpoint_proven(const owner::IpcInfo&, Duration) {
  return false;
}
DiscoveryHealth bound_discovery_health(const std::filesystem::path&, const ProcessOps&,
                                       std::uint64_t, const ChildProcessIdentity&, Duration) {
  return DiscoveryHealth::Unproven;
}
bool restart_status_bound(const ProcessOps&, const std::filesystem::path&,
                          const ChildProcessIdentity&, const ProofExpectation&, bool, Duration) {
  return false;
}
bool child_self_status(const std::filesystem::path&, std::string_view, std::string_view,
                       std::string_view, Duration) {
  return false;
}

}  // namespace launcher::selfupdate
