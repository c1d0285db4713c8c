/*
 * Implements proven owner queries. Each one reads the data root's discovery record, checks that
 * the named pid is live with the recorded identity, connects over TCP and runs the "hs1"
 * handshake, then sends one IPC request and reads one capped answer line.
 * `activation_status_proven` asks "self_update_activation_status" and checks the readiness fields,
 * while `discovery_endpoint_proven` asks "snapshot" for the epoch and an empty recovery barrier.
 * `bound_discovery_health` and `restart_status_bound` choose between these two checks, and
 * `child_self_status` runs the unfinalized check against this process itself.
 */
#include "selfupdate/proven_query.hpp"

#include <unistd.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "api/envelope.hpp"
#include "net/buffered_reader.hpp"
#include "net/tcp.hpp"
#include "net/write_all.hpp"
#include "owner/discovery.hpp"
#include "owner/handshake.hpp"
#include "owner/ipc_request.hpp"
#include "selfupdate/capped_line.hpp"
#include "selfupdate/document_read.hpp"
#include "selfupdate/process_ops.hpp"
#include "text/white_space.hpp"

namespace launcher::selfupdate {
namespace {

// Both caps count the line feed.
constexpr std::size_t proof_line_cap = 4097;
// Caps a single answer line at 4 MiB; a longer line makes `request_proven_response` give none.
constexpr std::size_t answer_line_cap = 4 * 1024 * 1024;
constexpr std::uint64_t pid_clamp = std::numeric_limits<std::uint32_t>::max();

// Saturates instead of truncating: 2^32+5 becomes 4294967295, where a plain cast would wrap to pid
// 5.
std::uint32_t clamp_proven_pid(std::uint64_t pid) {
  return static_cast<std::uint32_t>(pid > pid_clamp ? pid_clamp : pid);
}

// Any read or parse failure is folded into none, so callers cannot tell a missing file from a
// malformed one.
std::optional<owner::IpcInfo> read_proven_discovery(const std::filesystem::path& data_root) {
  auto text = read_self_update_document(data_root / owner::discovery_file_name);
  if (!text) return std::nullopt;
  auto info = codec::from_text<owner::IpcInfo>(*text);
  if (!info) return std::nullopt;
  return std::move(*info);
}

// A pid with no inspectable process yields none, which never matches, so a dead owner is never
// proven.
bool proven_process_carries(const ProcessOps& ops, std::uint32_t pid,
                            const ChildProcessIdentity& identity) {
  return identity_matches(ops.query(pid), identity);
}

}  // namespace

// The reader is built from `fd_`'s descriptor, which relies on `fd_` being declared before
// `reader_`. Heap allocation keeps the reader at a stable address when the connection is moved.
ProvenConnection::ProvenConnection(files::UniqueFd fd, Duration timeout)
    : fd_(std::move(fd)),
      timeout_(timeout),
      reader_(std::make_unique<net::BufferedReader>(fd_.get())) {}
ProvenConnection::~ProvenConnection() = default;
ProvenConnection::ProvenConnection(ProvenConnection&&) noexcept = default;
ProvenConnection& ProvenConnection::operator=(ProvenConnection&&) noexcept = default;

std::optional<ProvenConnection> open_proven_connection(const owner::IpcInfo& discovery,
                                                       Duration timeout) {
  std::string_view endpoint = discovery.endpoint;
  // Only the scheme prefix is removed; an endpoint without it is parsed as it stands.
  if (endpoint.size() > 5 && endpoint.starts_with(owner::endpoint_scheme)) {
    endpoint.remove_prefix(owner::endpoint_scheme.size());
  }
  const auto address = net::parse_socket_address(endpoint);
  if (!address) return std::nullopt;
  auto connected = net::connect_tcp(*address, net::Deadline::after(timeout));
  if (connected.status != net::ConnectStatus::connected) return std::nullopt;
  // The socket is wrapped before the handshake so that every early return below closes it.
  ProvenConnection connection(std::move(connected.fd), timeout);

  // A fresh nonce per connection ties the owner's proof to this handshake; if no nonce can be
  // drawn, no hello is sent.
  auto nonce = owner::fresh_nonce();
  if (!nonce) return std::nullopt;
  const auto hello =
      codec::to_text(owner::HandshakeHello{std::string(owner::handshake_tag), *nonce});
  // Each socket step gets its own deadline of `timeout`, so one call may block for several
  // multiples of it.
  if (net::write_all(connection.fd(), hello + "\n", net::Deadline::after(timeout)).status !=
      net::WriteStatus::written) {
    return std::nullopt;
  }
  auto line = read_capped_line(connection.reader(), net::Deadline::after(timeout), proof_line_cap);
  if (!line) return std::nullopt;
  // Trailing white space is trimmed before parsing, so a line ending in "\r" still parses.
  auto proof = codec::from_text<owner::HandshakeProof>(text::trim_white_space_end(*line));
  if (!proof || proof->handshake != owner::handshake_tag) return std::nullopt;
  // The proof is verified against the discovery record's token, epoch, flavor and protocol version
  // with this handshake's nonce; any mismatch drops the connection before a request is sent.
  if (!owner::verify(discovery.auth_token, *nonce, discovery.epoch, discovery.flavor,
                     discovery.protocol_version, proof->proof)) {
    return std::nullopt;
  }
  return connection;
}

std::optional<nlohmann::ordered_json> request_proven_response(
    ProvenConnection& connection, const owner::IpcInfo& discovery, std::string_view command,
    const nlohmann::ordered_json& params) {
  const owner::IpcRequest request{discovery.auth_token, std::nullopt, std::string(command), params};
  if (net::write_all(connection.fd(), codec::to_text(request) + "\n",
                     net::Deadline::after(connection.timeout()))
          .status != net::WriteStatus::written) {
    return std::nullopt;
  }
  auto line = read_capped_line(connection.reader(), net::Deadline::after(connection.timeout()),
                               answer_line_cap);
  if (!line) return std::nullopt;
  // A malformed envelope, `success` false, absent `data` and JSON null `data` all collapse to
  // none.
  auto envelope = api::read_response_envelope<nlohmann::ordered_json>(*line);
  if (!envelope || !envelope->success || !envelope->data || envelope->data->is_null()) {
    return std::nullopt;
  }
  return std::move(*envelope->data);
}

// The pid and identity are checked before any network step. The caller's `owner_epoch` is then
// replaced by the discovery epoch, so the proof's epoch must equal what the record advertises. For
// example, owner pid 4242 proceeds only when discovery names 4242 and that process carries
// `identity`. The proof's state word is not checked here.
bool activation_status_proven(const ProcessOps& ops, const owner::IpcInfo& discovery,
                              const ProofExpectation& expected,
                              const ChildProcessIdentity& identity, Duration timeout) {
  const auto pid = clamp_proven_pid(expected.owner_pid);
  if (discovery.pid != pid || !proven_process_carries(ops, pid, identity)) return false;
  ProofExpectation with_epoch = expected;
  with_epoch.owner_epoch = discovery.epoch;
  auto connection = open_proven_connection(discovery, timeout);
  if (!connection) return false;
  auto data = request_proven_response(*connection, discovery, "self_update_activation_status",
                                      nlohmann::ordered_json::object());
  if (!data) return false;
  auto proof = codec::from_value<ActivationProof>(*data);
  return proof && validate_readiness_fields(with_epoch, *proof);
}

// Besides a string "epoch" equal to the record's, "recovery_barrier" must be absent or an empty
// array: `[]` passes, while `null` or `["x"]` fails.
bool discovery_endpoint_proven(const owner::IpcInfo& discovery, Duration timeout) {
  auto connection = open_proven_connection(discovery, timeout);
  if (!connection) return false;
  auto data =
      request_proven_response(*connection, discovery, "snapshot", nlohmann::ordered_json::object());
  if (!data || !data->is_object()) return false;
  const auto epoch = data->find("epoch");
  if (epoch == data->end() || !epoch->is_string() ||
      epoch->get_ref<const std::string&>() != discovery.epoch) {
    return false;
  }
  const auto barrier = data->find("recovery_barrier");
  if (barrier == data->end()) return true;
  return barrier->is_array() && barrier->empty();
}

// When the record names the bound pid, that process must carry `identity` and its endpoint must
// prove itself to be Proven. A record naming another live pid is Foreign without any identity or
// endpoint check. Everything else, including an unreadable record, is Unproven.
DiscoveryHealth bound_discovery_health(const std::filesystem::path& data_root,
                                       const ProcessOps& ops, std::uint64_t bound_pid,
                                       const ChildProcessIdentity& identity, Duration timeout) {
  const auto discovery = read_proven_discovery(data_root);
  if (!discovery) return DiscoveryHealth::Unproven;
  const auto pid = clamp_proven_pid(bound_pid);
  if (discovery->pid == pid) {
    if (!proven_process_carries(ops, pid, identity)) return DiscoveryHealth::Unproven;
    return discovery_endpoint_proven(*discovery, timeout) ? DiscoveryHealth::Proven
                                                          : DiscoveryHealth::Unproven;
  }
  return ops.query(discovery->pid) ? DiscoveryHealth::Foreign : DiscoveryHealth::Unproven;
}

bool restart_status_bound(const ProcessOps& ops, const std::filesystem::path& data_root,
                          const ChildProcessIdentity& identity, const ProofExpectation& expected,
                          bool finalized, Duration timeout) {
  const auto discovery = read_proven_discovery(data_root);
  // A record with an empty epoch is refused before any process or network check.
  if (!discovery || discovery->epoch.empty()) return false;
  // The unfinalized path relies on `activation_status_proven` for its own pid and identity check;
  // the finalized path below does that check inline and then asks only for the snapshot.
  if (!finalized) return activation_status_proven(ops, *discovery, expected, identity, timeout);
  const auto pid = clamp_proven_pid(expected.owner_pid);
  if (discovery->pid != pid || !proven_process_carries(ops, pid, identity)) return false;
  return discovery_endpoint_proven(*discovery, timeout);
}

// The identity is built from this process, with its start time saturated to 64 bits. The expected
// epoch starts as none and is filled from the discovery record downstream. The owner pid is this
// pid, and a fresh `RealProcessOps` holding no retained children answers the identity query.
bool child_self_status(const std::filesystem::path& data_root, std::string_view operation_id,
                       std::string_view nonce, std::string_view build_identity, Duration timeout) {
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  const auto own = platform::current_process_identity(own_pid);
  if (!own) return false;
  const ChildProcessIdentity identity{platform::saturate_u64(own->process_start_time_nanos),
                                      own->boot_identity};
  const ProofExpectation expected{std::string(operation_id), std::string(nonce),
                                  std::string(build_identity), std::nullopt, own_pid};
  const RealProcessOps ops;
  return restart_status_bound(ops, data_root, identity, expected, false, timeout);
}

}  // namespace launcher::selfupdate
