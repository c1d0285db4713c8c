/*
 * Opens libcurl with dlopen, fills the function pointers of a CurlLibrary by dlsym, and then
 * initialises libcurl globally. The returned shared pointer is the hold, and its destructor undoes
 * both steps, so the library lives exactly as long as the last copy of it.
 */
#include "net/curl_library.hpp"

#include <dlfcn.h>

#include <optional>

namespace launcher::net {
namespace {

// Every libcurl 7 and 8 keeps this ABI name.
constexpr const char* curl_soname = "libcurl.so.4";

template <class Function>
bool resolve(void* handle, const char* name, Function& slot) {
  // Casts the symbol to the pointer type of `slot`; an absent symbol leaves the slot null and
  // returns false.
  slot = reinterpret_cast<Function>(::dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace

std::expected<std::shared_ptr<const CurlLibrary>, std::string> CurlLibrary::hold() {
  void* handle = ::dlopen(curl_soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load ") + curl_soname + ": " +
                           (why != nullptr ? why : "unknown error"));
  }
  // From here the library is unloaded by the hold's destructor, initialised or not.
  auto curl = std::make_shared<CurlLibrary>(Loaded{handle});
  decltype(&::curl_global_init) global_init = nullptr;
  std::optional<std::string> missing;
  // Only the first absent symbol is recorded; once one is missing, the later lookups are skipped
  // and hold() reports that one name.
  const auto need = [&](const char* name, auto& slot) {
    if (!missing && !resolve(handle, name, slot)) missing = name;
  };
  need("curl_global_init", global_init);
  need("curl_global_cleanup", curl->global_cleanup_);
  need("curl_easy_init", curl->easy_init);
  need("curl_easy_setopt", curl->easy_setopt);
  need("curl_easy_pause", curl->easy_pause);
  need("curl_easy_strerror", curl->easy_strerror);
  need("curl_easy_cleanup", curl->easy_cleanup);
  need("curl_multi_init", curl->multi_init);
  need("curl_multi_add_handle", curl->multi_add_handle);
  need("curl_multi_perform", curl->multi_perform);
  need("curl_multi_info_read", curl->multi_info_read);
  need("curl_multi_poll", curl->multi_poll);
  need("curl_multi_remove_handle", curl->multi_remove_handle);
  need("curl_multi_cleanup", curl->multi_cleanup);
  need("curl_slist_append", curl->slist_append);
  need("curl_slist_free_all", curl->slist_free_all);
  if (missing) return std::unexpected(std::string(curl_soname) + " lacks " + *missing);
  // libcurl counts its initialisations (thread-safely since 7.84): a hold taken while another
  // lives initialises nothing, and only the last cleanup cleans up.
  const CURLcode code = global_init(CURL_GLOBAL_DEFAULT);
  // Clearing the cleanup pointer keeps the destructor from cleaning up an initialisation that did
  // not happen, while it still unloads the library.
  if (code != CURLE_OK) {
    curl->global_cleanup_ = nullptr;
    return std::unexpected(std::string(curl->easy_strerror(code)));
  }
  return curl;
}

CurlLibrary::~CurlLibrary() {
  if (global_cleanup_ != nullptr) global_cleanup_();
  ::dlclose(handle_);
}

}  // namespace launcher::net
