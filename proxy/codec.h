#pragma once

// The two halves of a Shadowsocks TCP stream as the relay uses them: the sealer encrypts what the
// client sends, in place, in the buffer it was read into; the opener decrypts what the server
// sends, in place. AEAD ciphers (aead_codec) cut the stream into chunks of a sealed length and a
// sealed payload; stream ciphers (stream_codec) encrypt it as it comes. Both start with the salt
// or IV, sent before the first chunk.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ciphers.h"
#include "common/error.h"

namespace tessaril::proxy {

class StreamSealer {
 public:
  virtual ~StreamSealer() = default;
  // Bytes before and after each chunk's payload, and the largest payload of a chunk.
  virtual std::size_t headerSize() const = 0;
  virtual std::size_t trailerSize() const = 0;
  virtual std::size_t maxPayload() const = 0;
  // The salt or IV, sent once before the first chunk.
  virtual std::span<const std::uint8_t> preamble() const = 0;
  // `chunk` holds headerSize() free bytes, `payload` bytes of plaintext and trailerSize() free
  // bytes; afterwards it holds the sealed chunk.
  virtual void seal(std::uint8_t* chunk, std::size_t payload) = 0;
};

class StreamOpener {
 public:
  virtual ~StreamOpener() = default;
  // The most bytes a whole unit (salt, chunk) can take: the receive buffer holds at least this.
  virtual std::size_t maxUnit() const = 0;
  // Decrypts what `data` holds, in place, and adds each piece of plaintext to `plain`. Returns how
  // many bytes it used; the rest is an unfinished unit, to be given again with what follows. An
  // error when the data fails authentication (AEAD) or breaks the format.
  virtual Result<std::size_t> open(std::uint8_t* data, std::size_t size,
                                   std::vector<std::span<std::uint8_t>>& plain) = 0;
};

// A sealer with `salt` (saltSize bytes, fresh from the strong generator for every stream).
Result<std::unique_ptr<StreamSealer>> makeSealer(const CipherSpec& spec,
                                                 std::span<const std::uint8_t> masterKey,
                                                 std::span<const std::uint8_t> salt);
Result<std::unique_ptr<StreamOpener>> makeOpener(const CipherSpec& spec,
                                                 std::span<const std::uint8_t> masterKey);

// UDP: one packet, [salt or IV][sealed address and data]. `packet` holds saltSize() free bytes,
// `size` bytes of plaintext and the spec's tag room (AEAD) after them; `salt` fills the first
// bytes. Returns the packet's length.
Result<std::size_t> sealPacket(const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
                               std::span<const std::uint8_t> salt, std::uint8_t* packet,
                               std::size_t size);
// Opens a packet in place; the plaintext, or an error for a packet that fails.
Result<std::span<std::uint8_t>> openPacket(const CipherSpec& spec,
                                           std::span<const std::uint8_t> masterKey,
                                           std::uint8_t* packet, std::size_t size);
// Bytes a packet adds to its plaintext.
inline std::size_t packetOverhead(const CipherSpec& spec) {
  return spec.saltSize + (spec.aead ? CipherSpec::kTagSize : 0);
}

}  // namespace tessaril::proxy
