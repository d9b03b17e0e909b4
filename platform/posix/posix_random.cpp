/*
 * Fills a buffer with random bytes from getrandom(), asking again for the rest after a short read
 * or an interrupting signal.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace velmo {

bool systemRandomBytes(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace velmo
