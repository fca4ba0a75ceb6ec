#pragma once

// The Shadowsocks ciphers the core speaks, by name, and one libgcrypt cipher handle.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaril::proxy {

struct CipherSpec {
  const char* name;  // lower case, as Shadowsocks names it
  bool aead;         // else a stream cipher: no integrity
  int algorithm;     // libgcrypt's cipher
  int mode;          // libgcrypt's mode
  std::size_t keySize;
  std::size_t saltSize;   // AEAD: the salt before each stream or packet; stream: the IV
  std::size_t nonceSize;  // AEAD only
  static constexpr std::size_t kTagSize = 16;
};

// The spec of `name`, letter case ignored; an error that says why a known name cannot be used
// ("xchacha20-ietf-poly1305": this libgcrypt has no XChaCha20) or that the name is unknown.
Result<const CipherSpec*> findCipher(std::string_view name);

// Every usable cipher, for tests and benchmarks.
std::span<const CipherSpec> usableCiphers();

// One libgcrypt cipher handle with its key set.
class CipherHandle {
 public:
  CipherHandle() = default;
  // Opens the spec's cipher with `key` (keySize bytes).
  static Result<CipherHandle> open(const CipherSpec& spec, std::span<const std::uint8_t> key);

  // AEAD: encrypts `data` in place under `nonce` and writes the tag after it.
  void seal(std::span<const std::uint8_t> nonce, std::uint8_t* data, std::size_t size);
  // AEAD: decrypts in place and checks the tag after it; false when it does not match.
  bool open(std::span<const std::uint8_t> nonce, std::uint8_t* data, std::size_t size);
  // Stream: sets the IV once, then encrypts or decrypts in place, continuing the key stream.
  void setIv(std::span<const std::uint8_t> iv);
  void encrypt(std::uint8_t* data, std::size_t size);
  void decrypt(std::uint8_t* data, std::size_t size);

  explicit operator bool() const { return handle != nullptr; }

 private:
  struct Close {
    void operator()(void* h) const;
  };
  const CipherSpec* spec = nullptr;
  std::unique_ptr<void, Close> handle;
};

}  // namespace tessaril::proxy
