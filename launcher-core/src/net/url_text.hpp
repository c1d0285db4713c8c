// Percent-encoding and decoding of URL components, byte by byte over UTF-8 text. Used by the URL
// parser only. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace launcher::net::url_text {

// Which bytes a component escapes; every byte at or above 0x80 and every C0 control always is.
enum class EncodeSet : std::uint8_t {
  c0_control,     // opaque hosts and paths
  fragment,       // + space " < > `
  query,          // + space " # < >
  special_query,  // query + '
  path,           // query + ? ` { }
  userinfo,       // path + / : ; = @ [ \ ] ^ |
};

bool in_set(unsigned char byte, EncodeSet set);

// Appends `byte`, or its "%XX" escape when the set holds it.
void append_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

// The value of a hexadecimal digit, or -1.
int hex_digit(char c);

// Turns each "%XX" with two hexadecimal digits into its byte; other "%" stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace launcher::net::url_text
