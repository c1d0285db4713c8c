// libcurl, opened while a process has a client that uses it rather than from its start to its
// end. Most starts never fetch (an instance monitor, the upgrade child) and the owner daemon
// fetches now and then; libcurl with what it depends on (a second TLS library, Kerberos, LDAP)
// was most of what they kept mapped. The launcher does not link libcurl, so a call made without
// an entry here fails to link instead of quietly bringing the start-up dependency back.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <string>

namespace launcher::net {

// One hold on the loaded library: while any hold lives the library stays loaded and globally
// initialised (the loader and libcurl count holds themselves, so holds taken on any threads
// nest); the last one released cleans libcurl up and unloads it. Every handle made through a hold
// is cleaned up before the hold is released.
class CurlLibrary {
 public:
  // The library of the ABI the header describes, found by the system's library search as a
  // start-up dependency would be; otherwise why it could not be loaded or initialised.
  static std::expected<std::shared_ptr<const CurlLibrary>, std::string> hold();

  // Made by hold() alone, with the handle dlopen gave.
  struct Loaded {
    void* handle;
  };
  explicit CurlLibrary(Loaded loaded) : handle_(loaded.handle) {}
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  ~CurlLibrary();

  // The calls the guarded client makes.
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_pause) easy_pause = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;

 private:
  void* handle_;
  decltype(&::curl_global_cleanup) global_cleanup_ = nullptr;
};

}  // namespace launcher::net
