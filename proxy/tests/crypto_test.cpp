// The core's crypto: HKDF-SHA1 against RFC 5869's SHA-1 vectors, the password's key, and the
// codecs' framing (every cut of the stream, a changed byte, a UDP packet).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ciphers.h"
#include "codec.h"
#include "crypto_library.h"
#include "key_derivation.h"
#include "peers.h"

namespace tessaril::proxy {
namespace {

using test::hex;

// Both ends are included, so run(0x00, 0x0c) gives 13 bytes. The counter is an int because a byte
// counter would wrap after 0xff and never end run(0xb0, 0xff).
std::vector<std::uint8_t> run(int from, int to) {
  std::vector<std::uint8_t> out;
  for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}
std::vector<std::uint8_t> repeated(int value, std::size_t count) {
  return std::vector<std::uint8_t>(count, static_cast<std::uint8_t>(value));
}

// The crypto library is started once, before the first test of the suite, so the tests can call
// the cipher and key functions without starting it themselves.
class Crypto : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(startCryptoLibrary()); }
};

TEST_F(Crypto, HkdfSha1MatchesRfc5869) {
  // length counts the output in bytes while okm is its hex text, two digits for each byte: 42
  // bytes are 84 digits.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"A.4 basic", repeated(0x0b, 11), run(0x00, 0x0c), run(0xf0, 0xf9), 42,
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      {"A.5 long inputs", run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff), 82,
       "0bd770a74d1160f7c9f12cd5912a06ebff6adcae899d92191fe4305673ba2ffe8fa3f1a4e5ad79f3f334b3b202b"
       "2173c486ea37ce3d397ed034c7f9dfeb15c5e927336d0441f4c4300e2cff0d0900b52d3b4"},
      {"A.6 no salt, no info",
       repeated(0x0b, 22),
       {},
       {},
       42,
       "0ac1af7002b3d761d1e55298da9d0506b9ae52057220a306e07b6b87e8df21d0ea00033de03984d34918"},
      {"A.7 salt not given",
       repeated(0x0c, 22),
       {},
       {},
       42,
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const auto& c : cases) {
    // The size of out is what asks for the length. SHA-1 yields 20 bytes at a time, so 42 bytes
    // take three blocks and 82 take five, and in both the last block gives only 2 bytes.
    std::vector<std::uint8_t> out(c.length);
    hkdfSha1(c.ikm, c.salt, c.info, out);
    EXPECT_EQ(hex(out), c.okm) << c.name;
  }
}

TEST_F(Crypto, PasswordKeyIsEvpBytesToKeyWithMd5) {
  // MD5("foobar") then MD5(that + "foobar"): longer keys continue the first 16 bytes.
  EXPECT_EQ(hex(passwordKey("foobar", 32)),
            "384b0bd16b867fa3ba51696d735b80b8568378529614d22ddb49237d2f60bfdf");
  // A shorter key is a prefix of a longer one, which lets the tests below derive 32 bytes once and
  // cut each cipher's key from them.
  EXPECT_EQ(hex(passwordKey("foobar", 16)), "384b0bd16b867fa3ba51696d735b80b8");
}

TEST_F(Crypto, CipherNamesIgnoreCaseAndSayWhyTheyCannotBeUsed) {
  auto upper = findCipher("AES-256-CFB");
  ASSERT_TRUE(upper);
  EXPECT_STREQ((*upper)->name, "aes-256-cfb");
  EXPECT_FALSE((*upper)->aead);
  // A cipher that is known by name but that the library lacks gets a message naming it, while a
  // name not known at all gets "unknown cipher".
  const auto xchacha = findCipher("xchacha20-ietf-poly1305");
  ASSERT_FALSE(xchacha);
  EXPECT_NE(xchacha.error().message().find("cannot do xchacha20-ietf-poly1305"), std::string::npos);
  EXPECT_EQ(findCipher("rc4-md5").error().message(), "unknown cipher");
}

// What a sealer makes of `plain` in chunks of the given sizes, preamble first.
std::string sealedStream(StreamSealer& sealer, const std::string& plain, std::size_t piece) {
  const auto preamble = sealer.preamble();
  std::string out(preamble.begin(), preamble.end());
  for (std::size_t at = 0; at < plain.size();) {
    // A chunk is the smallest of the wanted piece, what is left and the sealer's own limit, so a
    // large piece never passes maxPayload and the last chunk may be short.
    const std::size_t size = std::min({piece, plain.size() - at, sealer.maxPayload()});
    // seal works in place: the payload must already lie after the room for the header, with room
    // for the trailer behind it.
    std::string chunk(sealer.headerSize() + size + sealer.trailerSize(), '\0');
    std::copy_n(plain.data() + at, size, chunk.data() + sealer.headerSize());
    sealer.seal(reinterpret_cast<std::uint8_t*>(chunk.data()), size);
    out += chunk;
    at += size;
  }
  return out;
}

// Feeds `wire` to an opener in pieces of `cut` bytes, keeping what it leaves as the relay does.
Result<std::string> openedStream(StreamOpener& opener, const std::string& wire, std::size_t cut) {
  // held keeps the bytes the opener has not used yet, such as the start of a frame whose end comes
  // with a later cut.
  std::string held, out;
  for (std::size_t at = 0; at < wire.size(); at += cut) {
    held += wire.substr(at, cut);
    std::vector<std::span<std::uint8_t>> plain;
    auto used = opener.open(reinterpret_cast<std::uint8_t*>(held.data()), held.size(), plain);
    if (!used) return std::unexpected(used.error());
    for (const auto& p : plain) out.append(reinterpret_cast<const char*>(p.data()), p.size());
    // Erase only after the opened spans have been copied to out, since erasing moves the bytes of
    // held and would spoil a span that points into it.
    held.erase(0, *used);
  }
  return out;
}

TEST_F(Crypto, EveryCipherOpensWhatItSealsWhereverTheStreamIsCut) {
  const auto key = passwordKey("secret", 32);
  std::string plain(40000, '\0');
  // i * 7 alone would repeat after 256 bytes. The slowly growing i / 251 shifts each round (byte 0
  // is 0, byte 256 is 1), so a lost or swapped block shows up.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + i / 251);
  std::vector<std::uint8_t> salt(32, 0x5a);
  for (const auto& spec : usableCiphers()) {
    SCOPED_TRACE(spec.name);
    // A view of the first keySize bytes of key, not a copy, so key has to outlive its use.
    const std::span<const std::uint8_t> master(key.data(), spec.keySize);
    auto sealer = makeSealer(spec, master, salt);
    ASSERT_TRUE(sealer);
    const auto wire = sealedStream(**sealer, plain, 20000);
    for (const std::size_t cut :
         {std::size_t{1}, std::size_t{17}, std::size_t{4096}, wire.size()}) {
      // An opener keeps its place in the stream, so each cut needs a new one. A cut of 1 splits
      // the stream at every possible point and wire.size() hands it over whole.
      auto opener = makeOpener(spec, master);
      ASSERT_TRUE(opener);
      auto opened = openedStream(**opener, wire, cut);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_TRUE(*opened == plain) << "cut " << cut;
    }
    // Only the AEAD ciphers carry a tag to check. With the others a changed byte simply decrypts
    // to a different byte and no error is raised.
    if (spec.aead) {
      // A changed byte anywhere after the salt is refused, as is another password's stream.
      auto changed = wire;
      changed[spec.saltSize + 30] ^= 1;
      EXPECT_FALSE(openedStream(**makeOpener(spec, master), changed, 4096));
      const auto other = passwordKey("other", spec.keySize);
      EXPECT_FALSE(openedStream(**makeOpener(spec, other), wire, 4096));
    }
  }
}

TEST_F(Crypto, UdpPacketsOpenInPlaceAndRefuseChanges) {
  const auto key = passwordKey("secret", 32);
  const std::vector<std::uint8_t> salt(32, 0xa5);
  const std::string plain = "\x01\x7f\x00\x00\x01\x00\x35 a datagram";
  for (const auto& spec : usableCiphers()) {
    SCOPED_TRACE(spec.name);
    const std::span<const std::uint8_t> master(key.data(), spec.keySize);
    // The buffer has its final size from the start: the plain text goes in behind the room for the
    // salt and is sealed where it lies.
    std::vector<std::uint8_t> packet(plain.size() + packetOverhead(spec));
    std::copy(plain.begin(), plain.end(), packet.begin() + static_cast<long>(spec.saltSize));
    auto size = sealPacket(spec, master, salt, packet.data(), plain.size());
    ASSERT_TRUE(size);
    ASSERT_EQ(*size, packet.size());
    // Opening overwrites the buffer, so it is given a copy and packet stays sealed for the checks
    // below.
    auto copy = packet;
    auto opened = openPacket(spec, master, copy.data(), copy.size());
    ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(opened->begin(), opened->end()), plain);
    if (spec.aead) {
      packet.back() ^= 1;
      EXPECT_FALSE(openPacket(spec, master, packet.data(), packet.size()));
      // Only 3 bytes are left after the salt, fewer than a tag needs, so the length alone must
      // lead to a refusal.
      EXPECT_FALSE(openPacket(spec, master, packet.data(), spec.saltSize + 3));
    }
  }
}

}  // namespace
}  // namespace tessaril::proxy
