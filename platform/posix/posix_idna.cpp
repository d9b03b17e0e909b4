/*
 * Converts a UTF-8 domain name to its ASCII form through libidn2, with nullopt for a name the
 * library rejects.
 */
#include "platform/idna.h"

#include <cstdlib>
#include <memory>

#include <idn2.h>

namespace velmo {

std::optional<std::string> domainToAscii(std::string_view utf8Name) {
    const std::string input(utf8Name);
    char* out = nullptr;
    // Non-transitional processing, as browsers do since IDNA 2008.
    if (idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || !out)
        return std::nullopt;
    // The library allocated `out`; it is freed after the returned string is built.
    std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
    return std::string(out);
}

}  // namespace velmo
