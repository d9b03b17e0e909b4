#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace velmo {

bool systemRandomBytes(unsigned char* out, std::size_t n) {
    // One call takes at most a ULONG's worth of bytes.
    while (n > 0) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(n, 1u << 30));
        if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
        out += chunk;
        n -= chunk;
    }
    return true;
}

}  // namespace velmo
