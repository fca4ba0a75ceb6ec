/*
 * Derives the cipher keys: the master key from the password by chained MD5, and from that a subkey
 * for a given salt by HKDF with HMAC-SHA1. The results depend on the inputs alone, so both ends of
 * a stream that know the password and the salt arrive at the same key. The state kept between
 * calls is one MAC handle per thread, keyed anew on each use.
 */
#include "key_derivation.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tessaril::proxy {

namespace {

constexpr std::size_t kSha1Size = 20;
constexpr std::size_t kMd5Size = 16;

// One HMAC-SHA1 handle per thread, kept: opening one costs fifteen times setting a new key.
class HmacSha1 {
 public:
  HmacSha1() {
    if (gcry_mac_open(&mac, GCRY_MAC_HMAC_SHA1, 0, nullptr) != 0) std::abort();
  }
  ~HmacSha1() { gcry_mac_close(mac); }
  // A copy would close the same handle twice.
  HmacSha1(const HmacSha1&) = delete;
  HmacSha1& operator=(const HmacSha1&) = delete;

  // HMAC-SHA1 of the parts, one after the other, under `key`. The library refuses only on
  // misuse, which would be a fault of this build: it ends the process.
  std::array<std::uint8_t, kSha1Size> operator()(
      std::span<const std::uint8_t> key,
      std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::array<std::uint8_t, kSha1Size> out{};
    std::size_t size = out.size();
    // Setting the key also restarts the MAC, which clears what an earlier call left in the kept
    // handle.
    bool ok = gcry_mac_setkey(mac, key.data(), key.size()) == 0;
    for (const auto& part : parts) {
      ok = ok && (part.empty() || gcry_mac_write(mac, part.data(), part.size()) == 0);
    }
    ok = ok && gcry_mac_read(mac, out.data(), &size) == 0;
    if (!ok) std::abort();
    return out;
  }

 private:
  gcry_mac_hd_t mac = nullptr;
};

std::array<std::uint8_t, kSha1Size> hmacSha1(
    std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  thread_local HmacSha1 hmac;
  return hmac(key, parts);
}

}  // namespace

// The first digest is the MD5 of the password, each next one the MD5 of the digest before it and
// the password. A size of 32 takes two digests; 24 takes two and drops the last 8 bytes.
std::vector<std::uint8_t> passwordKey(std::string_view password, std::size_t size) {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> input;
  std::array<std::uint8_t, kMd5Size> digest{};
  while (key.size() < size) {
    input.clear();
    if (!key.empty()) input.assign(digest.begin(), digest.end());
    input.insert(input.end(), password.begin(), password.end());
    gcry_md_hash_buffer(GCRY_MD_MD5, digest.data(), input.data(), input.size());
    key.insert(key.end(), digest.begin(), digest.end());
  }
  key.resize(size);
  return key;
}

void hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  static constexpr std::array<std::uint8_t, kSha1Size> kZeroSalt{};
  const auto prk = hmacSha1(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt, {key});
  std::array<std::uint8_t, kSha1Size> block{};
  std::size_t done = 0;
  // The expand step: each block covers the one before it, info and a counter from 1. For 32 bytes
  // it takes 20 and then 12. The counter is one byte, so out may hold at most 255 blocks, 5100
  // bytes.
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    const std::span<const std::uint8_t> previous(block.data(), counter == 1 ? 0 : block.size());
    const std::uint8_t index[] = {counter};
    block = hmacSha1(prk, {previous, info, index});
    const std::size_t take = std::min(block.size(), out.size() - done);
    std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

void sessionSubkey(std::span<const std::uint8_t> masterKey, std::span<const std::uint8_t> salt,
                   std::span<std::uint8_t> out) {
  static constexpr std::string_view kInfo = "ss-subkey";
  hkdfSha1(masterKey, salt, {reinterpret_cast<const std::uint8_t*>(kInfo.data()), kInfo.size()},
           out);
}

}  // namespace tessaril::proxy
