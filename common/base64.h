#pragma once
// Base64 (RFC 4648): strict reading on top of the system's block coder (common/base64_codec.h).

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// Standard alphabet with pad characters.
std::string base64Encode(std::string_view bytes);
// Standard alphabet, pad characters required (RFC 4648 section 4): nullopt for a length that is
// not a multiple of 4, a character outside the alphabet, or a pad anywhere but at the end.
std::optional<std::string> base64Decode(std::string_view text);

// URL-safe alphabet without pad characters (as in JWTs).
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace velmo
