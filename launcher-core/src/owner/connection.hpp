// One loopback connection of the owner's IPC server, from accept to close.
//
// The first frame must be the handshake hello (answered with the proof) or a cooperative shutdown
// request; after the proof every request is authenticated by its token and passed through the
// gates in this order: fenced owner, development-only commands, readiness-only mode, parameter
// check, "subscribe" (which turns the connection into an event stream), operation-id
// reconciliation, admission through the authority gate; then it runs directly or through the
// operation table and is answered with exactly one envelope. Requests on one connection are
// handled strictly one after another. Runs on the connection's own thread and never fails: every
// ending is a close.
#pragma once

#include <memory>
#include <mutex>

#include "files/unique_fd.hpp"
#include "owner/server_context.hpp"

namespace launcher::owner {

// The connection's socket, shared between its thread (which reads, writes and finally closes it)
// and the server (which may abort it from another thread by shutting it down).
class ConnectionSocket {
 public:
  explicit ConnectionSocket(files::UniqueFd fd) : fd_(std::move(fd)), raw_(fd_.get()) {}
  int fd() const { return raw_; }
  // Ends reads and writes in progress; the descriptor stays open until `close`.
  void abort();
  void close();

 private:
  std::mutex mutex_;
  files::UniqueFd fd_;
  const int raw_;
};

void handle_connection(ConnectionSocket& socket, const ServerContext& context);

// Whether a frame holds only white space (in the Unicode sense).
bool is_blank_frame(std::string_view text);

}  // namespace launcher::owner
