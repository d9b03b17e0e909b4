#pragma once
// Internationalised domain names in the ASCII form that resolvers and browsers send.

#include <optional>
#include <string>
#include <string_view>

namespace velmo {

// The IDNA ASCII form of a domain name written in UTF-8 ("рф" gives "xn--p1ai"); an ASCII name
// comes back unchanged (in lower case). nullopt when the name has no valid ASCII form.
std::optional<std::string> domainToAscii(std::string_view utf8Name);

}  // namespace velmo
