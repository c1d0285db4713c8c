// Where a public signed document may send the launcher: the secure scheme, a known host and a
// path inside that host's namespace. One URL field is held to its shape and the allow-list; the
// walk holds every web URL anywhere in a document to the allow-list.
//
// Pure functions; any thread. The allow-listed hosts are placeholders under ".example", named
// once here and used by every test fixture that needs an allowed URL.
#pragma once

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "catalog/syntax.hpp"

namespace launcher::catalog {

inline constexpr std::string_view client_download_host = "client.ostrel.example";
inline constexpr std::string_view apex_host = "ostrel.example";
inline constexpr std::string_view second_client_host = "client.bava.example";
inline constexpr std::string_view object_storage_host = "objects.eu-west.storage.example";

struct AllowedDestination {
  std::string_view host;
  std::string_view path_prefix;
};

// The bucket of the object-storage rows is the second game's client host name.
inline constexpr std::array<AllowedDestination, 7> public_destinations = {{
    {client_download_host, "/live/"},
    {client_download_host, "/beta/"},
    {client_download_host, "/news/"},
    {apex_host, "/news/"},
    {second_client_host, "/live/"},
    {object_storage_host, "/client.bava.example/live/"},
    {object_storage_host, "/client.bava.example/runtimes/"},
}};
static_assert(public_destinations[5].path_prefix.substr(1, second_client_host.size()) ==
                  second_client_host &&
              public_destinations[6].path_prefix.substr(1, second_client_host.size()) ==
                  second_client_host);

// Shape, then allow-list; "bad-url" or "non-allowlisted-url" naming `field`.
Check check_url_policy(std::string_view url, std::string field);
// The shape rules only (a news item's link).
Check validate_news_link(std::string_view url, std::string_view field);
// Every string of the value that parses as an http or https URL is held to the allow-list.
Check check_public_urls(const nlohmann::ordered_json& value);

}  // namespace launcher::catalog
