// Proven owner queries: blocking, one-request exchanges with another owner process (or this
// process's own owner server) over the owner IPC. A proven connection connects to the endpoint of
// a discovery record and verifies the owner's "hs1" proof for that record's token, epoch, flavor
// and protocol version before any request is sent. Every failure is a plain negative answer,
// never an error or a log line; retry and pacing are the callers'.
//
// Each call blocks its thread for at most the time-out per socket step and shares nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string_view>

#include "files/unique_fd.hpp"
#include "selfupdate/child_process_identity.hpp"
#include "selfupdate/clock.hpp"
#include "selfupdate/proof.hpp"

namespace launcher::owner {
struct IpcInfo;
}
namespace launcher::net {
class BufferedReader;
}

namespace launcher::selfupdate {

class ProcessOps;

// A connected, proven loopback socket with its buffered reader; serves one request and is closed
// when dropped.
class ProvenConnection {
 public:
  ProvenConnection(files::UniqueFd fd, Duration timeout);
  ~ProvenConnection();
  ProvenConnection(ProvenConnection&&) noexcept;
  ProvenConnection& operator=(ProvenConnection&&) noexcept;

  int fd() const { return fd_.get(); }
  Duration timeout() const { return timeout_; }
  net::BufferedReader& reader() { return *reader_; }

 private:
  files::UniqueFd fd_;
  Duration timeout_;
  std::unique_ptr<net::BufferedReader> reader_;
};

// "tcp://" is dropped from the endpoint when present; the proof line is at most 4,097 bytes with
// its newline.
std::optional<ProvenConnection> open_proven_connection(const owner::IpcInfo& discovery,
                                                       Duration timeout);
// The `data` of a successful answer to one request (none for a failed one, absent or null data,
// or an answer line over 4 MiB).
std::optional<nlohmann::ordered_json> request_proven_response(ProvenConnection& connection,
                                                              const owner::IpcInfo& discovery,
                                                              std::string_view command,
                                                              const nlohmann::ordered_json& params);

// The discovery's pid equals the expected owner pid (clamped to 32 bits), that process carries
// `identity`, and its "self_update_activation_status" proof passes `validate_readiness_fields`
// with the discovery's epoch as expected epoch.
bool activation_status_proven(const ProcessOps& ops, const owner::IpcInfo& discovery,
                              const ProofExpectation& expected,
                              const ChildProcessIdentity& identity, Duration timeout);
// The endpoint's "snapshot" carries the discovery's epoch and no recovery barrier (absent or an
// empty array).
bool discovery_endpoint_proven(const owner::IpcInfo& discovery, Duration timeout);

enum class DiscoveryHealth : std::uint8_t { Proven, Foreign, Unproven };

// What the data root's discovery file says of the bound process.
DiscoveryHealth bound_discovery_health(const std::filesystem::path& data_root,
                                       const ProcessOps& ops, std::uint64_t bound_pid,
                                       const ChildProcessIdentity& identity, Duration timeout);
// Whether the owner named by the data root's discovery file (with a non-empty epoch) proves the
// expected activation (not yet finalized), or is the expected, live, endpoint-proven process
// (finalized).
bool restart_status_bound(const ProcessOps& ops, const std::filesystem::path& data_root,
                          const ChildProcessIdentity& identity, const ProofExpectation& expected,
                          bool finalized, Duration timeout);
// Whether this process's own owner server serves the bound activation status, with `timeout`
// (2 s in the child's readiness loop).
bool child_self_status(const std::filesystem::path& data_root, std::string_view operation_id,
                       std::string_view nonce, std::string_view build_identity, Duration timeout);

}  // namespace launcher::selfupdate
