#pragma once

// Shadowsocks' AEAD framing: a session subkey from the salt (HKDF-SHA1), then chunks of
// [sealed 2-byte length][tag][sealed payload][tag], the payload at most 0x3FFF bytes, the nonce a
// little-endian counter from zero, one step per seal or open.

#include "codec.h"

namespace tessaril::proxy {

inline constexpr std::size_t kAeadMaxPayload = 0x3FFF;

Result<std::unique_ptr<StreamSealer>> makeAeadSealer(const CipherSpec& spec,
                                                     std::span<const std::uint8_t> masterKey,
                                                     std::span<const std::uint8_t> salt);
Result<std::unique_ptr<StreamOpener>> makeAeadOpener(const CipherSpec& spec,
                                                     std::span<const std::uint8_t> masterKey);

// One UDP packet under its own salt, nonce zero.
Result<std::size_t> sealAeadPacket(const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
                                   std::span<const std::uint8_t> salt, std::uint8_t* packet,
                                   std::size_t size);
Result<std::span<std::uint8_t>> openAeadPacket(const CipherSpec& spec,
                                               std::span<const std::uint8_t> masterKey,
                                               std::uint8_t* packet, std::size_t size);

}  // namespace tessaril::proxy
