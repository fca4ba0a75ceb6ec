#pragma once

// What the two decoder harnesses share: the input's first bytes choose a cipher and cut points;
// the rest is both a plaintext to seal and open again and a stream of bytes no opener may crash
// on.

#include <algorithm>
#include <string>
#include <vector>

#include "codec.h"
#include "crypto_library.h"
#include "key_derivation.h"
#include "require.h"

namespace tessaril::fuzz {

inline void checkCodecs(bool aead, const std::uint8_t* data, std::size_t size) {
  static const bool started = proxy::startCryptoLibrary().has_value();
  require(started, "libgcrypt starts");
  if (size < 1) return;
  std::vector<const proxy::CipherSpec*> specs;
  for (const auto& spec : proxy::usableCiphers()) {
    if (spec.aead == aead) specs.push_back(&spec);
  }
  const auto& spec = *specs[data[0] % specs.size()];
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto key = proxy::passwordKey("fuzz", spec.keySize);
  const std::vector<std::uint8_t> salt(spec.saltSize, 7);
  ReadSizes sizes(size);

  // Feeds `wire` to a fresh opener in varying pieces, as the relay does; the plaintext, or
  // nothing when it failed.
  auto open = [&](const std::string& wire, bool& failed) {
    auto opener = proxy::makeOpener(spec, key);
    std::string held, out;
    failed = false;
    for (std::size_t at = 0; at < wire.size() && !failed;) {
      const std::size_t take = std::min(sizes.next() * 97, wire.size() - at);
      held.append(wire, at, take);
      at += take;
      std::vector<std::span<std::uint8_t>> plain;
      auto used = (*opener)->open(reinterpret_cast<std::uint8_t*>(held.data()), held.size(), plain);
      if (!used) {
        failed = true;
        break;
      }
      require(*used <= held.size(), "never more used than given");
      for (const auto& p : plain) out.append(reinterpret_cast<const char*>(p.data()), p.size());
      held.erase(0, *used);
      require(held.size() <= (*opener)->maxUnit() + 97 * 17, "an unfinished unit stays small");
    }
    return out;
  };

  // Random bytes: no crash, and an AEAD opener gives out nothing that failed its tag.
  bool failed = false;
  (void)open(input, failed);

  // Sealed and opened again, cut anywhere: the same bytes.
  auto sealer = proxy::makeSealer(spec, key, salt);
  const auto preamble = (*sealer)->preamble();
  std::string wire(preamble.begin(), preamble.end());
  for (std::size_t at = 0; at < input.size();) {
    const std::size_t payload =
        std::min({sizes.next() * 401, input.size() - at, (*sealer)->maxPayload()});
    std::string chunk((*sealer)->headerSize() + payload + (*sealer)->trailerSize(), '\0');
    std::copy_n(input.data() + at, payload, chunk.data() + (*sealer)->headerSize());
    (*sealer)->seal(reinterpret_cast<std::uint8_t*>(chunk.data()), payload);
    wire += chunk;
    at += payload;
  }
  const auto back = open(wire, failed);
  require(!failed && back == input, "what is sealed opens to the same bytes");

  // A UDP packet of the input: opens in place or fails cleanly.
  std::string packet = input;
  (void)proxy::openPacket(spec, key, reinterpret_cast<std::uint8_t*>(packet.data()), packet.size());
}

}  // namespace tessaril::fuzz
