/*
 * Fetches over HTTP and HTTPS through libcurl loaded by CurlLibrary. GuardedHttpClient::get checks
 * the URL against the network policy and runs one HttpTransfer per hop, because libcurl's own
 * redirect following is off. It checks each redirect target again and hands the final transfer to
 * an HttpResponse, whose calls forward to it. An HttpTransfer drives its easy handle through a
 * private multi handle in short polls, so the deadline and cancel flag are looked at between
 * polls. Its header callback reads the status and Location and stops the transfer at a redirect
 * head. Its body callback buffers bytes until the reader drains them, pausing libcurl when the
 * buffer is full.
 */
#include "net/guarded_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "net/curl_library.hpp"

namespace launcher::net {
namespace {

// The first request counts: nine redirects, and the tenth redirect response is refused.
constexpr std::size_t max_chain_length = 10;
// How often a quiet wait looks at the cancel flag.
constexpr int cancel_check_ms = 50;
// libcurl's own timers (connect time-out, retries) want a look at least this often.
constexpr int idle_wait_ms = 1000;
// Body bytes held between two reads; libcurl keeps the rest until the reader asks again. Eight TLS
// records: enough that handing a chunk over (a pause, a wake-up of the reader's consumer) is rare
// next to the records it carries, few enough that a chunk is still in cache when the consumer
// stores and hashes it and that a download's buffers take little fresh memory.
constexpr std::size_t pending_limit = 128 * 1024;

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// ASCII case-insensitive equality; ranges::equal also requires equal lengths, so "locations" does
// not match "location".
bool same_header_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Header lines arrive with their CR LF, so trailing line-end bytes are dropped as well as blanks.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// One request on the wire: a libcurl easy handle driven by its own multi handle, so every wait is
// bounded by the caller's deadline and cancel flag.
class HttpTransfer {
  struct CurlSlist {
    const CurlLibrary& curl;
    curl_slist* list = nullptr;
    explicit CurlSlist(const CurlLibrary& library) : curl(library) {}
    CurlSlist(const CurlSlist&) = delete;
    CurlSlist& operator=(const CurlSlist&) = delete;
    ~CurlSlist() { curl.slist_free_all(list); }
  };

 public:
  enum class Head : std::uint8_t { response, redirect, refused_redirect };

  HttpTransfer(std::shared_ptr<const CurlLibrary> library, const FetchConfig& config,
               const Url& url)
      : library_(std::move(library)),
        curl_(*library_),
        url_(url),
        easy_(curl_.easy_init()),
        multi_(curl_.multi_init()),
        connect_to_(curl_) {
    error_buffer_[0] = '\0';
    if (easy_ == nullptr || multi_ == nullptr) {
      setup_failure_ = "out of memory";
      return;
    }
    for (const auto& [host, port] : config.routes()) {
      const auto entry = host + "::127.0.0.1:" + std::to_string(port);
      curl_slist* grown = curl_.slist_append(connect_to_.list, entry.c_str());
      if (grown == nullptr) {
        setup_failure_ = "out of memory";
        return;
      }
      connect_to_.list = grown;
    }
    // The connect limit is rounded up to whole milliseconds and kept at least 1, because libcurl
    // reads 0 as its own default; the default of 5 s gives 5000.
    const auto connect_ms = std::chrono::ceil<std::chrono::milliseconds>(config.timings().connect);
    CURLcode code = CURLE_OK;
    // Options are set in order until the first one fails, and that code becomes the setup failure.
    // Redirect following is switched off below, so every hop goes back through get() and the
    // policy.
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_.easy_setopt(easy_, option, value);
    };
    set(CURLOPT_URL, url_.href().c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // An empty proxy turns proxies off, whatever http_proxy, https_proxy or ALL_PROXY say.
    set(CURLOPT_PROXY, "");
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<std::int64_t>(1, connect_ms.count())));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_HEADERFUNCTION, &HttpTransfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &HttpTransfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &HttpTransfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    // libcurl copies the blob (CURL_BLOB_COPY), so the local struct may go out of scope. Clearing
    // the file and directory settings leaves the PEM as the only source of trust.
    if (!config.ca_pem().empty()) {
      curl_blob blob{const_cast<char*>(config.ca_pem().data()), config.ca_pem().size(),
                     CURL_BLOB_COPY};
      set(CURLOPT_CAINFO_BLOB, &blob);
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    if (connect_to_.list != nullptr) set(CURLOPT_CONNECT_TO, connect_to_.list);
    if (code != CURLE_OK) {
      setup_failure_ = curl_.easy_strerror(code);
      return;
    }
    if (curl_.multi_add_handle(multi_, easy_) != CURLM_OK) setup_failure_ = "cannot start request";
  }

  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;
  // The easy handle leaves the multi handle before either is cleaned up; handles left null by a
  // failed constructor are skipped.
  ~HttpTransfer() {
    if (multi_ != nullptr && easy_ != nullptr) curl_.multi_remove_handle(multi_, easy_);
    if (easy_ != nullptr) curl_.easy_cleanup(easy_);
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
  }

  const std::optional<std::string>& setup_failure() const { return setup_failure_; }
  int status() const { return status_; }
  Head head() const { return head_; }
  const std::optional<Url>& redirect_target() const { return redirect_; }

  // Drives the request until the head of a final or redirect response has arrived.
  std::optional<HttpFailure> wait_head(const Deadline& deadline, const std::atomic<bool>* cancel) {
    return drive(deadline, cancel, [&] { return head_done_; });
  }

  // An empty span means the transfer completed with nothing left. The span points into current_,
  // which the next call clears, so it is valid only until then. The swap hands the reader's old
  // buffer, with its capacity, back to the body callback.
  std::expected<std::span<const std::byte>, HttpFailure> next_chunk(
      const Deadline& deadline, const std::atomic<bool>* cancel) {
    current_.clear();
    // A paused transfer is resumed only once the reader has taken every buffered byte, so pending_
    // never holds more than one refill.
    if (pending_.empty() && paused_) {
      paused_ = false;
      curl_.easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (pending_.empty()) {
      if (auto failure = drive(deadline, cancel, [&] { return !pending_.empty(); })) {
        return std::unexpected(std::move(*failure));
      }
    }
    std::swap(current_, pending_);
    if (!current_.empty()) return std::span<const std::byte>(current_.data(), current_.size());
    return std::span<const std::byte>();
  }

 private:
  // Runs libcurl until `reached()` holds, the transfer ends, the deadline passes or the cancel
  // flag is set. The end of a transfer is a failure unless it completed.
  template <class Reached>
  std::optional<HttpFailure> drive(const Deadline& deadline, const std::atomic<bool>* cancel,
                                   Reached reached) {
    // Stored so that on_progress, which runs inside multi_perform, can abort the transfer when the
    // flag is set.
    cancel_ = cancel;
    for (;;) {
      if (!done_) {
        int running = 0;
        curl_.multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_.multi_info_read(multi_, &queued)) {
          if (message->msg == CURLMSG_DONE) {
            done_ = true;
            result_ = message->data.result;
          }
        }
      }
      // reached() is checked before the end of the transfer, so a head or body that has arrived is
      // reported even if libcurl then stops. libcurl does stop after on_header returns 0 at a
      // redirect.
      if (reached()) return std::nullopt;
      if (cancelled()) return HttpFailure{HttpWait::cancelled};
      if (done_) {
        if (result_ == CURLE_OK) return std::nullopt;
        return HttpFailure{HttpWait::failed, CoreError::io(error_text())};
      }
      if (deadline.passed()) return HttpFailure{HttpWait::timed_out};
      // A poll waits at most 50 ms when a cancel flag is given, else 1000 ms, and never past the
      // deadline: with 20 ms left and a flag it waits 20 ms. With no deadline (left is -1) it
      // takes the cap.
      const int cap = cancel != nullptr ? cancel_check_ms : idle_wait_ms;
      const int left = deadline.poll_timeout_ms();
      curl_.multi_poll(multi_, nullptr, 0, left < 0 ? cap : std::min(left, cap), nullptr);
    }
  }

  bool cancelled() const { return cancel_ != nullptr && cancel_->load(); }

  std::string error_text() const {
    // libcurl's generic text for the code, followed by the detailed error buffer when libcurl
    // filled it.
    std::string text = curl_.easy_strerror(result_);
    if (error_buffer_[0] != '\0') {
      text += ": ";
      text += trim(error_buffer_);
    }
    return text;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<HttpTransfer*>(self_ptr);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // A status line such as "HTTP/1.1 301 Moved" gives 301 from the three characters after the
    // first space. A non-digit there returns 0, which libcurl treats as an error that ends the
    // transfer.
    if (line.starts_with("HTTP/")) {
      // A new head (after an interim 1xx one): forget what the previous one said.
      self->status_ = 0;
      self->location_.reset();
      const auto space = line.find(' ');
      if (space != std::string_view::npos && space + 4 <= line.size()) {
        int status = 0;
        for (std::size_t i = space + 1; i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') return 0;
          status = status * 10 + (line[i] - '0');
        }
        self->status_ = status;
      }
      return length;
    }
    const auto colon = line.find(':');
    // Only the first Location of a head is kept; later ones fall through as ordinary headers.
    if (colon != std::string_view::npos && same_header_name(line.substr(0, colon), "location") &&
        !self->location_) {
      self->location_ = std::string(trim(line.substr(colon + 1)));
      return length;
    }
    // A blank line ends a head. A 1xx head is passed over, so head_done_ is set only by the head
    // that follows it.
    if (trim(line).empty()) {
      if (self->status_ >= 100 && self->status_ < 200) return length;
      self->head_done_ = true;
      if (is_redirect_status(self->status_) && self->location_) {
        // A target whose host is unsupported is refused. Any other parse failure leaves the head
        // as an ordinary response, and its body then follows.
        auto target = parse_url(*self->location_, self->url_);
        if (target) {
          self->head_ = Head::redirect;
          self->redirect_ = std::move(*target);
          return 0;  // the redirect's body is not wanted
        }
        if (target.error().kind == UrlError::Kind::unsupported_host) {
          self->head_ = Head::refused_redirect;
          return 0;
        }
      }
    }
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_ptr) {
    auto* self = static_cast<HttpTransfer*>(self_ptr);
    const std::size_t length = size * count;
    // At the limit the data is refused with a pause; libcurl keeps it and delivers it again after
    // easy_pause resumes. Data arriving below the limit is always taken whole, so the buffer can
    // reach pending_limit plus one delivery, which the reserve covers.
    if (self->pending_.size() >= pending_limit) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    // One allocation per buffer: a buffer handed back by the reader keeps its capacity.
    if (self->pending_.empty()) self->pending_.reserve(pending_limit + length);
    self->pending_.insert(self->pending_.end(), bytes, bytes + length);
    return length;
  }

  // A nonzero return makes libcurl abort the transfer, which is how a flag set during a long
  // multi_perform takes effect.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<HttpTransfer*>(self_ptr)->cancelled() ? 1 : 0;
  }

  // Released last: every handle below is cleaned up while the library is still loaded.
  std::shared_ptr<const CurlLibrary> library_;
  // A reference into *library_, valid because library_ is declared, and so constructed, before it.
  const CurlLibrary& curl_;
  Url url_;
  CURL* easy_;
  CURLM* multi_;
  CurlSlist connect_to_;
  char error_buffer_[CURL_ERROR_SIZE];
  std::optional<std::string> setup_failure_;
  const std::atomic<bool>* cancel_ = nullptr;

  int status_ = 0;
  std::optional<std::string> location_;
  bool head_done_ = false;
  Head head_ = Head::response;
  std::optional<Url> redirect_;

  std::vector<std::byte> pending_;
  std::vector<std::byte> current_;

  friend class HttpResponse;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
};

HttpResponse::HttpResponse(std::unique_ptr<HttpTransfer> transfer)
    : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
  return transfer_->status();
}

std::expected<std::span<const std::byte>, HttpFailure> HttpResponse::next_chunk(
    const Deadline& deadline, const std::atomic<bool>* cancel) {
  return transfer_->next_chunk(deadline, cancel);
}

// The vector behind the last span. The reader may use its bytes until the next call, which clears
// it and swaps it back in as the body buffer.
std::vector<std::byte>& HttpResponse::chunk_buffer() {
  return transfer_->current_;
}

std::expected<GuardedHttpClient, CoreError> GuardedHttpClient::try_new(NetworkPolicy policy,
                                                                       const FetchConfig& config) {
  auto curl = CurlLibrary::hold();
  if (!curl) {
    return std::unexpected(
        CoreError::io("failed to construct guarded HTTP client: " + curl.error()));
  }
  return GuardedHttpClient(std::move(*curl),
                           std::make_shared<const NetworkPolicy>(std::move(policy)), config);
}

std::expected<HttpResponse, HttpFailure> GuardedHttpClient::get(
    std::string_view url, const Deadline& head_deadline, const std::atomic<bool>* cancel) const {
  auto judged = check_url(*policy_, url);
  if (!judged) return std::unexpected(HttpFailure{HttpWait::failed, std::move(judged.error())});
  const auto refused = [&] {
    return std::unexpected(
        HttpFailure{HttpWait::failed,
                    CoreError::network_blocked_by_policy(
                        std::string(url),
                        "redirect refused by network policy (forbidden target or hop limit)")});
  };
  // chain_length counts the requests made: after nine redirects it is 10, and a tenth redirect
  // response is refused. The same head_deadline covers all hops together.
  std::size_t chain_length = 1;
  Url current = std::move(*judged);
  for (;;) {
    // A fresh transfer per hop; the previous one is destroyed at the end of its turn of the loop.
    auto transfer = std::make_unique<HttpTransfer>(curl_, config_, current);
    if (transfer->setup_failure()) {
      return std::unexpected(
          HttpFailure{HttpWait::failed, CoreError::io(*transfer->setup_failure())});
    }
    auto failure = transfer->wait_head(head_deadline, cancel);
    const auto head = transfer->head();
    if (head == HttpTransfer::Head::refused_redirect) return refused();
    if (head == HttpTransfer::Head::redirect) {
      const auto& target = *transfer->redirect_target();
      auto next = check_url(*policy_, target.href());
      if (!next || chain_length >= max_chain_length) return refused();
      ++chain_length;
      current = std::move(*next);
      continue;
    }
    // A failure seen while waiting for the head only counts for a final response, because a
    // redirect's transfer is stopped by on_header itself.
    if (failure) return std::unexpected(std::move(*failure));
    return HttpResponse(std::move(transfer));
  }
}

}  // namespace launcher::net
