#pragma once

// The keys of Shadowsocks: the master key from the password (EVP_BytesToKey with MD5, one round,
// no salt) and the per-session subkey of the AEAD ciphers (HKDF-SHA1, RFC 5869).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessaril::proxy {

// The first `size` bytes of MD5(password), MD5(that + password), …
std::vector<std::uint8_t> passwordKey(std::string_view password, std::size_t size);

// HKDF with HMAC-SHA1: extract with `salt` (an empty salt is 20 zero bytes), expand with `info`
// into `out` (at most 255 * 20 bytes).
void hkdfSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// The subkey of one direction of a session: HKDF-SHA1(master key, salt, "ss-subkey").
void sessionSubkey(std::span<const std::uint8_t> masterKey, std::span<const std::uint8_t> salt,
                   std::span<std::uint8_t> out);

}  // namespace tessaril::proxy
