/*
 * Encrypts and decrypts for the ciphers without authentication, in place in the caller's buffers:
 * TCP through a sealer and an opener object, UDP through single calls. Both go through withIv,
 * which keys a cipher and sets its IV. The sealer is given its IV and offers it as the preamble,
 * while the opener takes it from the first bytes received. One cipher handle serves a whole
 * direction, so its pieces must come in stream order; each packet gets a handle of its own.
 */
#include "stream_codec.h"

#include <algorithm>

namespace tessaril::proxy {

namespace {

// The stream has no chunks of its own: the relay's pieces are as large as an AEAD chunk, so one
// read holds as much for either kind.
constexpr std::size_t kStreamPayload = 16 * 1024;

// `iv` may be longer than the cipher needs, as only its first saltSize bytes are used; a shorter
// one breaks the precondition of first().
Result<CipherHandle> withIv(const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
                            std::span<const std::uint8_t> iv) {
  auto cipher = CipherHandle::open(spec, masterKey);
  if (!cipher) return cipher;
  cipher->setIv(iv.first(spec.saltSize));
  return cipher;
}

class StreamCipherSealer final : public StreamSealer {
 public:
  StreamCipherSealer(CipherHandle keyed, std::span<const std::uint8_t> first)
      : cipher(std::move(keyed)), iv(first.begin(), first.end()) {}
  std::size_t headerSize() const override { return 0; }
  std::size_t trailerSize() const override { return 0; }
  std::size_t maxPayload() const override { return kStreamPayload; }
  std::span<const std::uint8_t> preamble() const override { return iv; }
  void seal(std::uint8_t* chunk, std::size_t payload) override { cipher.encrypt(chunk, payload); }

 private:
  CipherHandle cipher;
  std::vector<std::uint8_t> iv;
};

class StreamCipherOpener final : public StreamOpener {
 public:
  StreamCipherOpener(const CipherSpec& cipherSpec, std::span<const std::uint8_t> key)
      : spec(cipherSpec), masterKey(key.begin(), key.end()) {}
  std::size_t maxUnit() const override { return spec.saltSize; }

  // Until the IV is complete nothing is consumed: 0 tells the caller to keep the bytes and call
  // again with more behind them. With a 16-byte IV, a first call with 20 bytes gives one piece of
  // 4 at offset 16 and returns 20; exactly 16 give no piece.
  Result<std::size_t> open(std::uint8_t* data, std::size_t size,
                           std::vector<std::span<std::uint8_t>>& plain) override {
    std::size_t used = 0;
    if (!cipher) {
      if (size < spec.saltSize) return 0;
      auto made = withIv(spec, masterKey, {data, spec.saltSize});
      if (!made) return std::unexpected(made.error());
      cipher = std::move(*made);
      used = spec.saltSize;
    }
    if (size > used) {
      cipher.decrypt(data + used, size - used);
      plain.emplace_back(data + used, size - used);
    }
    return size;
  }

 private:
  // Held by reference, so the spec must outlive the opener; the key is copied.
  const CipherSpec& spec;
  std::vector<std::uint8_t> masterKey;
  CipherHandle cipher;
};

}  // namespace

Result<std::unique_ptr<StreamSealer>> makeStreamCipherSealer(
    const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
    std::span<const std::uint8_t> iv) {
  auto cipher = withIv(spec, masterKey, iv);
  if (!cipher) return std::unexpected(cipher.error());
  return std::make_unique<StreamCipherSealer>(std::move(*cipher), iv.first(spec.saltSize));
}

Result<std::unique_ptr<StreamOpener>> makeStreamCipherOpener(
    const CipherSpec& spec, std::span<const std::uint8_t> masterKey) {
  return std::make_unique<StreamCipherOpener>(spec, masterKey);
}

// The caller places the plaintext saltSize bytes into `packet`, leaving the front free for the IV.
// `size` counts the plaintext alone, the result the IV as well.
Result<std::size_t> sealStreamPacket(const CipherSpec& spec,
                                     std::span<const std::uint8_t> masterKey,
                                     std::span<const std::uint8_t> iv, std::uint8_t* packet,
                                     std::size_t size) {
  std::copy_n(iv.begin(), spec.saltSize, packet);
  auto cipher = withIv(spec, masterKey, iv);
  if (!cipher) return std::unexpected(cipher.error());
  cipher->encrypt(packet + spec.saltSize, size);
  return spec.saltSize + size;
}

// The returned span points into `packet` and lives no longer than that buffer. A packet of nothing
// but the IV is accepted and gives an empty span.
Result<std::span<std::uint8_t>> openStreamPacket(const CipherSpec& spec,
                                                 std::span<const std::uint8_t> masterKey,
                                                 std::uint8_t* packet, std::size_t size) {
  if (size < spec.saltSize) return fail("a packet shorter than its IV");
  auto cipher = withIv(spec, masterKey, {packet, spec.saltSize});
  if (!cipher) return std::unexpected(cipher.error());
  cipher->decrypt(packet + spec.saltSize, size - spec.saltSize);
  return std::span<std::uint8_t>(packet + spec.saltSize, size - spec.saltSize);
}

}  // namespace tessaril::proxy
