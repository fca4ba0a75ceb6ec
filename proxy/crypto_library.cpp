#include "crypto_library.h"

#include <gcrypt.h>

namespace tessaril::proxy {

Result<void> startCryptoLibrary() {
  // At least the version the core was built against.
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    return fail(std::string("libgcrypt ") + gcry_check_version(nullptr) + " is older than " +
                GCRYPT_VERSION);
  }
  gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return fail("libgcrypt did not start");
  return {};
}

std::string cryptoLibraryVersion() {
  return gcry_check_version(nullptr);
}

void strongRandom(std::span<std::uint8_t> out) {
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

}  // namespace tessaril::proxy
