/*
 * Picks the AEAD or the stream-cipher implementation by the spec's aead flag, for streams and for
 * single packets. Sealing takes its salt from the caller and checks the length here; opening takes
 * none, as the AEAD side reads it from the head of the received data.
 */
#include "codec.h"

#include "aead_codec.h"
#include "stream_codec.h"

namespace tessaril::proxy {

Result<std::unique_ptr<StreamSealer>> makeSealer(const CipherSpec& spec,
                                                 std::span<const std::uint8_t> masterKey,
                                                 std::span<const std::uint8_t> salt) {
  if (salt.size() < spec.saltSize) return fail("salt too short");
  // The AEAD salt is cut to size because the whole span goes into the subkey and the preamble: of
  // 32 bytes given for aes-128-gcm, the first 16 are used.
  return spec.aead ? makeAeadSealer(spec, masterKey, salt.first(spec.saltSize))
                   : makeStreamCipherSealer(spec, masterKey, salt);
}

Result<std::unique_ptr<StreamOpener>> makeOpener(const CipherSpec& spec,
                                                 std::span<const std::uint8_t> masterKey) {
  return spec.aead ? makeAeadOpener(spec, masterKey) : makeStreamCipherOpener(spec, masterKey);
}

Result<std::size_t> sealPacket(const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
                               std::span<const std::uint8_t> salt, std::uint8_t* packet,
                               std::size_t size) {
  if (salt.size() < spec.saltSize) return fail("salt too short");
  // An uncut salt would give a subkey the receiver cannot derive, since it reads exactly saltSize
  // bytes.
  return spec.aead ? sealAeadPacket(spec, masterKey, salt.first(spec.saltSize), packet, size)
                   : sealStreamPacket(spec, masterKey, salt, packet, size);
}

Result<std::span<std::uint8_t>> openPacket(const CipherSpec& spec,
                                           std::span<const std::uint8_t> masterKey,
                                           std::uint8_t* packet, std::size_t size) {
  return spec.aead ? openAeadPacket(spec, masterKey, packet, size)
                   : openStreamPacket(spec, masterKey, packet, size);
}

}  // namespace tessaril::proxy
