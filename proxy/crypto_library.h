#pragma once

// The crypto library's start and the bytes it makes: every cipher, MAC and random byte of the
// core comes from libgcrypt, the same on both platforms.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tessaril::proxy {

// Checks the library's version and finishes its initialisation; call once before any other use.
// No secure memory: the keys live as long as the process and no swap protection is promised.
Result<void> startCryptoLibrary();

// The library's version text ("1.10.1").
std::string cryptoLibraryVersion();

// Fills `out` from the library's strong random generator (salts and IVs, never repeated): bytes
// drawn from it in blocks, each handed out once.
void strongRandom(std::span<std::uint8_t> out);

}  // namespace tessaril::proxy
