#include "crypto_library.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>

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
  // One call of the strong generator costs about as much for 4 KiB as for one salt (some 20 us),
  // a fifth of a new connection's work: it is drawn in blocks, and each byte handed out once.
  static constexpr std::size_t kBlock = 4096;
  thread_local std::array<std::uint8_t, kBlock> block;
  thread_local std::size_t used = kBlock;
  for (std::size_t done = 0; done < out.size();) {
    if (used == kBlock) {
      gcry_randomize(block.data(), block.size(), GCRY_STRONG_RANDOM);
      used = 0;
    }
    const std::size_t take = std::min(out.size() - done, kBlock - used);
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(used), take,
                out.begin() + static_cast<std::ptrdiff_t>(done));
    std::fill_n(block.begin() + static_cast<std::ptrdiff_t>(used), take, 0);
    used += take;
    done += take;
  }
}

}  // namespace tessaril::proxy
