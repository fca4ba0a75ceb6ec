/*
 * Seals and opens Shadowsocks AEAD traffic in place, in the caller's buffers. Both directions
 * first turn the master key and a salt into a session cipher; a stream then keeps that cipher and
 * one running nonce, while a packet builds both afresh. Sealer and opener stay in step because
 * each counts the nonce twice per chunk, so chunks must be handled in stream order.
 */
#include "aead_codec.h"

#include <algorithm>
#include <array>
#include <optional>

#include "key_derivation.h"

namespace tessaril::proxy {

namespace {

constexpr std::size_t kTag = CipherSpec::kTagSize;
constexpr std::size_t kLengthSize = 2;
constexpr std::size_t kHeader = kLengthSize + kTag;
// Bounds of the fixed buffers below; an AEAD cipher with a longer key or nonce needs them raised
// first.
constexpr std::size_t kMaxKey = 32;
constexpr std::size_t kMaxNonce = 12;

// The nonce as Shadowsocks counts it: a little-endian number from zero.
class Nonce {
 public:
  explicit Nonce(std::size_t bytes) : size(bytes) {}
  std::span<const std::uint8_t> bytes() const { return {value.data(), size}; }
  void step() {
    // The carry runs on only while a byte wraps to zero: ff 00 becomes 00 01, but 01 00 becomes 02
    // 00.
    for (std::size_t i = 0; i < size && ++value[i] == 0; ++i) {
    }
  }

 private:
  std::array<std::uint8_t, kMaxNonce> value{};
  std::size_t size;
};

Result<CipherHandle> subkeyCipher(const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
                                  std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, kMaxKey> subkey{};
  const std::span<std::uint8_t> key(subkey.data(), spec.keySize);
  sessionSubkey(masterKey, salt, key);
  return CipherHandle::open(spec, key);
}

class AeadSealer final : public StreamSealer {
 public:
  AeadSealer(const CipherSpec& spec, CipherHandle subkeyCipher, std::span<const std::uint8_t> first)
      : cipher(std::move(subkeyCipher)), nonce(spec.nonceSize), salt(first.begin(), first.end()) {}

  std::size_t headerSize() const override { return kHeader; }
  std::size_t trailerSize() const override { return kTag; }
  std::size_t maxPayload() const override { return kAeadMaxPayload; }
  std::span<const std::uint8_t> preamble() const override { return salt; }

  // The payload must already lie 18 bytes into the chunk, with 16 free bytes after it for its tag.
  // Its size has to stay within maxPayload(), as the opener refuses a longer chunk.
  void seal(std::uint8_t* chunk, std::size_t payload) override {
    chunk[0] = static_cast<std::uint8_t>(payload >> 8);
    chunk[1] = static_cast<std::uint8_t>(payload & 0xFF);
    cipher.seal(nonce.bytes(), chunk, kLengthSize);
    nonce.step();
    cipher.seal(nonce.bytes(), chunk + kHeader, payload);
    nonce.step();
  }

 private:
  CipherHandle cipher;
  Nonce nonce;
  std::vector<std::uint8_t> salt;
};

class AeadOpener final : public StreamOpener {
 public:
  AeadOpener(const CipherSpec& cipherSpec, std::span<const std::uint8_t> key)
      : spec(cipherSpec), masterKey(key.begin(), key.end()), nonce(cipherSpec.nonceSize) {}

  std::size_t maxUnit() const override { return std::max(spec.saltSize, kAeadMaxPayload + kTag); }

  // Returns the bytes consumed; the caller passes the rest again with more data behind it. With a
  // 16-byte salt and a 5-byte payload, 40 bytes of input return 34: salt and length are done, and
  // the 6 left wait until all 21 bytes of payload and tag are there. The spans added to plain
  // point into data.
  Result<std::size_t> open(std::uint8_t* data, std::size_t size,
                           std::vector<std::span<std::uint8_t>>& plain) override {
    std::size_t used = 0;
    if (!cipher) {
      if (size < spec.saltSize) return 0;
      auto made = subkeyCipher(spec, masterKey, {data, spec.saltSize});
      if (!made) return std::unexpected(made.error());
      cipher = std::move(*made);
      used = spec.saltSize;
    }
    while (true) {
      if (!payloadSize) {
        if (size - used < kHeader) return used;
        std::uint8_t* header = data + used;
        if (!cipher.open(nonce.bytes(), header, kLengthSize)) {
          return fail("a chunk's length fails authentication");
        }
        nonce.step();
        const std::size_t length = (std::size_t{header[0]} << 8) | header[1];
        if (length > kAeadMaxPayload) return fail("a chunk longer than 0x3FFF");
        // Kept across calls: the header is now decrypted in place and its nonce spent, so it
        // cannot be opened a second time.
        payloadSize = length;
        used += kHeader;
      }
      if (size - used < *payloadSize + kTag) return used;
      std::uint8_t* payload = data + used;
      if (!cipher.open(nonce.bytes(), payload, *payloadSize)) {
        return fail("a chunk's payload fails authentication");
      }
      nonce.step();
      // An empty chunk adds no span, yet its tag is checked and its nonce counted.
      if (*payloadSize > 0) plain.emplace_back(payload, *payloadSize);
      used += *payloadSize + kTag;
      payloadSize.reset();
    }
  }

 private:
  // Held by reference, so the spec has to outlive the opener.
  const CipherSpec& spec;
  std::vector<std::uint8_t> masterKey;
  CipherHandle cipher;
  Nonce nonce;
  std::optional<std::size_t> payloadSize;  // the length read, its payload still to come
};

}  // namespace

Result<std::unique_ptr<StreamSealer>> makeAeadSealer(const CipherSpec& spec,
                                                     std::span<const std::uint8_t> masterKey,
                                                     std::span<const std::uint8_t> salt) {
  auto cipher = subkeyCipher(spec, masterKey, salt);
  if (!cipher) return std::unexpected(cipher.error());
  return std::make_unique<AeadSealer>(spec, std::move(*cipher), salt);
}

Result<std::unique_ptr<StreamOpener>> makeAeadOpener(const CipherSpec& spec,
                                                     std::span<const std::uint8_t> masterKey) {
  return std::make_unique<AeadOpener>(spec, masterKey);
}

// The size counts the payload alone, which already lies saltSize bytes into the packet: 100 bytes
// with a 32-byte salt return 148.
Result<std::size_t> sealAeadPacket(const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
                                   std::span<const std::uint8_t> salt, std::uint8_t* packet,
                                   std::size_t size) {
  std::copy_n(salt.begin(), spec.saltSize, packet);
  auto cipher = subkeyCipher(spec, masterKey, salt);
  if (!cipher) return std::unexpected(cipher.error());
  // The nonce is zero for each packet, so the salt must differ between packets: a repeated one
  // repeats both key and nonce.
  cipher->seal(Nonce(spec.nonceSize).bytes(), packet + spec.saltSize, size);
  return spec.saltSize + size + kTag;
}

Result<std::span<std::uint8_t>> openAeadPacket(const CipherSpec& spec,
                                               std::span<const std::uint8_t> masterKey,
                                               std::uint8_t* packet, std::size_t size) {
  // Checked first, as the subtraction below would otherwise wrap around; a packet of exactly salt
  // and tag opens to an empty span.
  if (size < spec.saltSize + kTag) return fail("a packet shorter than its salt and tag");
  auto cipher = subkeyCipher(spec, masterKey, {packet, spec.saltSize});
  if (!cipher) return std::unexpected(cipher.error());
  const std::size_t plain = size - spec.saltSize - kTag;
  if (!cipher->open(Nonce(spec.nonceSize).bytes(), packet + spec.saltSize, plain)) {
    return fail("a packet fails authentication");
  }
  return std::span<std::uint8_t>(packet + spec.saltSize, plain);
}

}  // namespace tessaril::proxy
