// The core's only road to the network: HTTP(S) GET requests under a `NetworkPolicy`.
//
// Each request, and each redirect hop before it is followed, passes `check_url`; what is sent is
// the serialization of the URL that was judged. Redirects (301, 302, 303, 307, 308 with a
// Location that parses against the current URL) are followed by this client, at most nine in one
// chain; any other response, whatever its status, is the response. Only http and https are
// spoken, no proxy is taken from the environment, TLS peers and host names are checked against the
// configuration's trust, and no content coding is asked for, so the body is the bytes as served.
//
// Threads: a client is an immutable shared value; any number of threads may call `get` at once. A
// response belongs to the thread that reads it. Waits are bounded by the caller's deadlines and
// end early when the caller's cancel flag is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "net/deadline.hpp"
#include "net/fetch_config.hpp"
#include "net/network_policy.hpp"

namespace launcher::net {

class HttpTransfer;
class CurlLibrary;

// How a wait ended when it did not produce what was asked.
enum class HttpWait : std::uint8_t { failed, timed_out, cancelled };

struct HttpFailure {
  HttpWait wait = HttpWait::failed;
  CoreError error = CoreError::io("");  // meaningful for `failed`
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();  // abandons whatever has not been read

  int status() const;

  // The next piece of the body, valid until the next call; an empty span is the end of the body.
  // A read failure is `Io` with the client's text.
  std::expected<std::span<const std::byte>, HttpFailure> next_chunk(
      const Deadline& deadline, const std::atomic<bool>* cancel = nullptr);

  // The buffer behind the last chunk, holding exactly its bytes. The reader may take it by swapping
  // in another buffer, whose capacity then serves later chunks (its contents are dropped).
  std::vector<std::byte>& chunk_buffer();

 private:
  friend class GuardedHttpClient;
  explicit HttpResponse(std::unique_ptr<HttpTransfer> transfer);
  std::unique_ptr<HttpTransfer> transfer_;
};

class GuardedHttpClient {
 public:
  // Fails with Io "failed to construct guarded HTTP client: {}" when the HTTP library cannot start.
  static std::expected<GuardedHttpClient, CoreError> try_new(NetworkPolicy policy,
                                                             const FetchConfig& config);

  const NetworkPolicy& policy() const { return *policy_; }
  const FetchConfig& config() const { return config_; }

  // Sends the GET and follows redirects until a response head arrives by `head_deadline`.
  // Failures: `check_url`'s error for `url`; NetworkBlockedByPolicy {url, "redirect refused by
  // network policy (forbidden target or hop limit)"} naming the URL passed here; Io with the
  // client's text for connection, TLS and protocol failures; `timed_out`; `cancelled`.
  std::expected<HttpResponse, HttpFailure> get(std::string_view url, const Deadline& head_deadline,
                                               const std::atomic<bool>* cancel = nullptr) const;

 private:
  GuardedHttpClient(std::shared_ptr<const CurlLibrary> curl,
                    std::shared_ptr<const NetworkPolicy> policy, FetchConfig config)
      : curl_(std::move(curl)), policy_(std::move(policy)), config_(std::move(config)) {}

  // Keeps libcurl loaded while the client, or a response it gave, lives.
  std::shared_ptr<const CurlLibrary> curl_;
  std::shared_ptr<const NetworkPolicy> policy_;
  FetchConfig config_;
};

}  // namespace launcher::net
