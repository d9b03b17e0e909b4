#pragma once
// The system's cryptographic random source.

#include <cstddef>

namespace velmo {

// Fills `out` with `n` bytes from the system's cryptographic random source; false when the
// source could not deliver them all.
bool systemRandomBytes(unsigned char* out, std::size_t n);

}  // namespace velmo
