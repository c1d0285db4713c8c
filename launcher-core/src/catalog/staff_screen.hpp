// The screens that keep staff material out of public documents: the 23-byte staff marker, found
// as it stands or percent-encoded up to four times, and staff tokens ("staff-" or
// "launcher-staff-" followed by at least 8 hexadecimal digits).
//
// Any thread: the marker is built once, on first use, and only read afterwards.
#pragma once

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "catalog/catalog_error.hpp"

namespace launcher::catalog {

// The staff marker; the same text for the life of the process.
const std::string& staff_canary();

// Percent-decoding in at most four passes, stopping early at a pass that decodes nothing.
std::string fully_decode_bytes(std::string_view bytes);
// The marker in the bytes, or in their full percent-decoding.
bool carries_staff_material(std::string_view bytes);
bool bytes_contain_staff_token(std::string_view bytes);
// Every string and object key of the value passes the three tests above; else
// "staff-material-forbidden".
std::expected<void, CatalogError> check_decoded_staff_strings(const nlohmann::ordered_json& value);

}  // namespace launcher::catalog
