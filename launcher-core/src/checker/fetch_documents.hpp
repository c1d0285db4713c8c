// Small documents fetched all at once: each body collected whole in memory within its own byte
// bound, one result per request in request order. The update checker fetches each due target's
// manifest and signature sidecar through it; the launcher's own update its release document.
//
// Every call builds its own client from the fetch configuration, allowing exactly the origins of
// the listed URLs, with the configuration's head and stall limits (30 s for the response head,
// 60 s between body pieces, no overall deadline). Each document is fetched on a thread of its
// own and the call blocks until every one has ended, so it may be called from any thread;
// calls at the same time are independent.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "error.hpp"
#include "net/fetch_config.hpp"

namespace launcher::checker {

struct DocumentRequest {
  std::string url;
  std::size_t limit = 0;  // the largest body accepted, in bytes
};

using DocumentResult = std::expected<std::string, CoreError>;

// Entry i is the body of request i, or its failure: the fetch layer's error (policy, connection,
// TLS, redirect, `Io` "http response headers stalled for {url}", `Io` "http body stalled for
// {url}"), `Io` "update response exceeds the size bound for {url}", or `Io` "update fetch task
// failed" when its fetch could not run to an end. When the client cannot be built every entry
// carries that error. The response status is not looked at. A failed entry never affects the
// others. An empty list returns at once, starting nothing.
std::vector<DocumentResult> fetch_documents(std::span<const DocumentRequest> requests,
                                            const net::FetchConfig& config);

}  // namespace launcher::checker
