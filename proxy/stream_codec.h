#pragma once

// Shadowsocks' stream ciphers: [IV][the whole stream encrypted], the key the password's key
// itself. No integrity: a changed byte goes undetected, which is why the core warns when it runs
// one of these.

#include "codec.h"

namespace tessaril::proxy {

Result<std::unique_ptr<StreamSealer>> makeStreamCipherSealer(
    const CipherSpec& spec, std::span<const std::uint8_t> masterKey,
    std::span<const std::uint8_t> iv);
Result<std::unique_ptr<StreamOpener>> makeStreamCipherOpener(
    const CipherSpec& spec, std::span<const std::uint8_t> masterKey);

// One UDP packet: [IV][encrypted].
Result<std::size_t> sealStreamPacket(const CipherSpec& spec,
                                     std::span<const std::uint8_t> masterKey,
                                     std::span<const std::uint8_t> iv, std::uint8_t* packet,
                                     std::size_t size);
Result<std::span<std::uint8_t>> openStreamPacket(const CipherSpec& spec,
                                                 std::span<const std::uint8_t> masterKey,
                                                 std::uint8_t* packet, std::size_t size);

}  // namespace tessaril::proxy
