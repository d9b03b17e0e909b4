#pragma once
// The system's base64 block coder (standard alphabet, pad characters, no line breaks): OpenSSL's
// on Linux, crypt32's on Windows. The client's own strict rules sit above it in common/base64.cpp.

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

std::string encodeBase64Block(std::string_view bytes);
// `text` is already known to be well formed: a multiple of 4 characters of the alphabet, with
// pads only at the end. nullopt when the coder still refuses it.
std::optional<std::string> decodeBase64Block(std::string_view text);

}  // namespace velmo
