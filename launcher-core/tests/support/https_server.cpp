/*
 * Runs a loopback HTTPS server for tests, backed by a certificate authority that is made once per
 * process and trusted through test_ca_pem. An accept thread starts one thread per connection. Each
 * connection does the TLS handshake, reads one request head and picks a route by its path without
 * the query. It then writes the status line and headers, may wait on a BodyGate, and writes the
 * route's chunks with optional pauses before closing. Tests add routes and read request counts and
 * heads under the same mutex the connection threads use. fetch_config points the test host names
 * at this port.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "net/tcp.hpp"

namespace launcher::testing {
namespace {

// A head that reaches this size without its blank line is still parsed from what was read.
constexpr std::size_t longest_request_head = 16 * 1024;
// How often pauses and gate waits look at the stop flag, and so about how long a stopping server
// waits on each of them.
constexpr auto stop_check = std::chrono::milliseconds(20);
// The accept poll timeout, which bounds how long the destructor waits for the acceptor to see the
// stop flag.
constexpr int accept_wait_ms = 100;

// Any setup failure prints OpenSSL's error queue and aborts the whole process.
[[noreturn]] void server_setup_failed(const char* what) {
  std::fprintf(stderr, "test HTTPS server: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

Key make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) server_setup_failed("key generation failed");
  return key;
}

// The context is given the issuer and the subject so that "hash" and "keyid:always" can be worked
// out. The authority key id needs the issuer's subject key identifier, which the CA gets when it
// is made. X509_add_ext stores its own copy, so the local extension is freed.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1)
    server_setup_failed("extension refused");
  X509_EXTENSION_free(extension);
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (itself when no issuer).
Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                      long serial) {
  Cert cert(X509_new());
  if (!cert) server_setup_failed("certificate allocation failed");
  // The value 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // The certificate is valid from one hour before now until 30 days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject name, and it
  // is signed with its own key.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const auto& host : test_host_names()) names += ",DNS:" + host;
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, names);
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) server_setup_failed("signing failed");
  return cert;
}

// Members are set up in declaration order, so the CA key and certificate exist before the leaf is
// signed with them. Moving them around would sign the leaf with objects not yet made.
struct Authority {
  Key ca_key = make_key();
  Cert ca = make_certificate(ca_key.get(), "Launcher Test CA", nullptr, ca_key.get(), 1);
  Key leaf_key = make_key();
  Cert leaf = make_certificate(leaf_key.get(), "localhost", ca.get(), ca_key.get(), 2);
  std::string ca_pem;

  // The PEM text is copied out before the BIO is freed, because data points into the BIO's own
  // buffer.
  Authority() {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca.get());
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    ca_pem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
  }
};

// A function-local static is built on first use, once per process, even with several threads.
// Every server and test_ca_pem therefore share one authority.
const Authority& authority() {
  static const Authority made;
  return made;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    // A status without an entry gets the placeholder phrase "Status".
    default:
      return "Status";
  }
}

// Sleeps for `duration` unless the server stops first; returns whether it slept it all.
bool pause_for(std::chrono::milliseconds duration, const std::atomic<bool>& stop) {
  // Sleeps in slices of at most stop_check: 50 ms runs as 20, 20 and 10. A zero duration only
  // reports the stop flag.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (stop.load()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        stop_check, until - std::chrono::steady_clock::now()));
  }
  return !stop.load();
}

// Loops until every byte is written. Any non-positive return, such as from a peer that hung up,
// gives false.
bool tls_write_all(SSL* ssl, std::string_view bytes) {
  while (!bytes.empty()) {
    const int written = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Lowercase hex with no prefix, as chunked framing wants: 255 gives "ff".
std::string chunk_size_hex(std::size_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", value);
  return text;
}

}  // namespace

// fetch_config uses these hosts by default, and the leaf certificate names each one.
const std::vector<std::string>& test_host_names() {
  static const std::vector<std::string> names = {
      "cdn.example", "mirror.example", "other.example", "a.example", "b.example", "news.example",
      "www.example", "downloads.example", "storage.example", "releases.example",
      // The download hosts of signed manifests (game files, Java runtimes), whose URLs
      // verification holds to an allow-list.
      "client.ostrel.example", "objects.eu-west.storage.example"};
  return names;
}

const std::string& test_ca_pem() {
  return authority().ca_pem;
}

// The flag is set under the lock before the notify, so a waiter that wakes always sees it.
void BodyGate::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

// Returns true at once when already released. Otherwise it waits in stop_check slices and returns
// false if the server stops first.
bool BodyGate::wait(const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  while (!released_) {
    if (stop.load()) return false;
    changed_.wait_for(lock, stop_check);
  }
  return true;
}

// A route with the body as its single chunk, and every other field left as declared.
Route Route::ok(std::string body) {
  Route route;
  route.chunks.push_back(std::move(body));
  return route;
}

Route Route::redirect(std::string location, int status) {
  Route route;
  route.status = status;
  route.location = std::move(location);
  // A redirect carries a short body, so its Content-Length is not zero.
  route.chunks.push_back("moved");
  return route;
}

struct HttpsServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

// SIGPIPE is ignored for the whole process, not just this server.
HttpsServer::HttpsServer() : tls_(std::make_unique<Tls>()) {
  // Clients hang up on purpose (a refused redirect, a cancelled download); writing to them must
  // server_setup_failed the write, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& made = authority();
  tls_->context = SSL_CTX_new(TLS_server_method());
  if (tls_->context == nullptr || SSL_CTX_use_certificate(tls_->context, made.leaf.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->context, made.leaf_key.get()) != 1) {
    server_setup_failed("TLS context refused");
  }
  auto listener = net::listen_loopback();
  if (!listener) server_setup_failed("listen failed");
  listener_ = std::move(listener->fd);
  port_ = listener->port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first, so no connection is added while the list is walked. Then open
// sockets are shut down, so that threads blocked in a TLS read or write return. The joins run
// outside the lock because finish takes mutex_.
HttpsServer::~HttpsServer() {
  stop_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& connection : connections_) connection.join();
}

// Requests already being served keep the copy they took, so a change applies only to later
// requests.
void HttpsServer::route(const std::string& path, Route route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

std::size_t HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

std::string HttpsServer::last_request_head(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = heads_.find(path);
  return found == heads_.end() ? std::string() : found->second;
}

// Every host, or every test host name when none are given, maps to this server's port.
net::FetchConfig HttpsServer::fetch_config(net::FetchTimings timings,
                                           std::vector<std::string> hosts) const {
  if (hosts.empty()) hosts = test_host_names();
  std::map<std::string, std::uint16_t> routes;
  for (auto& host : hosts) routes.emplace(std::move(host), port_);
  return net::FetchConfig::for_tests(test_ca_pem(), std::move(routes), timings);
}

void HttpsServer::accept_loop() {
  while (!stop_.load()) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, accept_wait_ms) <= 0) continue;
    // TCP_NODELAY sends small writes such as chunk frames at once. The fd and its thread are
    // registered under the lock so the destructor sees both. Threads are joined only at
    // destruction.
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(tls_->context);
  // finish removes the fd from open_fds_ under the lock before closing it, so the destructor never
  // shuts down a descriptor number that has been reused.
  const auto finish = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mutex_);
    std::erase(open_fds_, fd);
    ::close(fd);
  };
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) return finish();

  std::string head;
  char buffer[4096];
  // Any body bytes read past the blank line are ignored; heads_ keeps only the part before it.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < longest_request_head) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return finish();
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1" and the path "/a", under which counts, heads
  // and routes are kept.
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return finish();
  std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  const std::string path = target.substr(0, target.find('?'));

  // The route is copied under the lock, so serving runs without the lock. An unknown path gets a
  // 404 with a small HTML body.
  Route route;
  {
    std::lock_guard lock(mutex_);
    ++counts_[path];
    heads_[path] = head.substr(0, head.find("\r\n\r\n"));
    const auto found = routes_.find(path);
    if (found != routes_.end()) {
      route = found->second;
    } else {
      route.status = 404;
      route.chunks.push_back("<html><body>not found</body></html>");
    }
  }

  // head_delay applies before anything at all is written.
  if (!pause_for(route.head_delay, stop_)) return finish();
  // The body length is the sum of the chunk sizes times repeat: chunks "ab" and "c" with repeat 3
  // give 9. content_length, when set, is announced instead.
  std::size_t total = 0;
  for (const auto& chunk : route.chunks) total += chunk.size();
  total *= route.repeat;
  std::string response = "HTTP/1.1 " + std::to_string(route.status) + " " +
                         std::string(reason_phrase(route.status)) + "\r\n";
  for (const auto& [name, value] : route.headers) response += name + ": " + value + "\r\n";
  if (route.location) response += "Location: " + *route.location + "\r\n";
  if (route.chunked) {
    response += "Transfer-Encoding: chunked\r\n";
  } else {
    response += "Content-Length: " + std::to_string(route.content_length.value_or(total)) + "\r\n";
  }
  response += "Connection: close\r\n\r\n";
  if (!tls_write_all(ssl, response)) return finish();
  // The headers are already sent, so a client sees the head while the body waits on the gate.
  if (route.hold && !route.hold->wait(stop_)) return finish();
  // Chunks are sent in a cycle by index modulo the count, with a pause between chunks but not
  // before the first. Empty chunks are skipped, since in chunked framing an empty chunk would end
  // the body.
  for (std::size_t i = 0; i < route.chunks.size() * route.repeat; ++i) {
    if (i > 0 && !pause_for(route.pause, stop_)) return finish();
    const auto& chunk = route.chunks[i % route.chunks.size()];
    if (chunk.empty()) continue;
    if (route.chunked) {
      if (!tls_write_all(ssl, chunk_size_hex(chunk.size()) + "\r\n") ||
          !tls_write_all(ssl, chunk) || !tls_write_all(ssl, "\r\n")) {
        return finish();
      }
    } else if (!tls_write_all(ssl, chunk)) {
      return finish();
    }
  }
  // The last-chunk marker; a failure here is not checked because the connection closes next.
  if (route.chunked) tls_write_all(ssl, "0\r\n\r\n");
  finish();
}

}  // namespace launcher::testing
