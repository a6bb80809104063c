#pragma once
// Random (version 4) UUIDs from the operating system's random source, in the
// lower-case hyphenated form "3f2b8c1e-9a4d-4e7f-b2c6-0d1e2f3a4b5c".
//
// Thread-safety: may be called from any thread.

#include <array>
#include <cstdint>
#include <string>

namespace base {

std::string uuid_v4();

// The text form of 16 bytes with the version and variant bits set.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

// Fills `out` from the OS random source (getrandom); retries interrupted calls.
void random_bytes(void* out, std::size_t n);

}  // namespace base
