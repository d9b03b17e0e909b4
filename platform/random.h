#pragma once
// The system's cryptographic random source.

#include <cstddef>
#include <string>

namespace velmo {

// Fills `out` with `n` bytes from the system's cryptographic random source; false when the
// source could not deliver them all.
bool systemRandomBytes(unsigned char* out, std::size_t n);

// `n` bytes from that source as 2n lower-case hexadecimal digits; empty when the source failed
// (never a weaker stand-in: these become secrets).
std::string systemRandomHex(std::size_t n);

}  // namespace velmo
