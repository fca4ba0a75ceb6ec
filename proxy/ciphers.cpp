/*
 * Maps cipher names to libgcrypt parameters and wraps a keyed libgcrypt handle. A name leads to a
 * spec, and the spec opens handles. AEAD ciphers use seal and open, which start a new message on
 * each call; stream ciphers need setIv first, then encrypt or decrypt, which carry their state
 * from call to call.
 */
#include "ciphers.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdlib>

namespace tessaril::proxy {

namespace {

// The last three columns are the sizes in bytes of key, salt or IV, and nonce. Names must be lower
// case here, because findCipher lowers only the wanted name.
constexpr CipherSpec kCiphers[] = {
    {"aes-128-gcm", true, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_GCM, 16, 16, 12},
    {"aes-192-gcm", true, GCRY_CIPHER_AES192, GCRY_CIPHER_MODE_GCM, 24, 24, 12},
    {"aes-256-gcm", true, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_GCM, 32, 32, 12},
    {"chacha20-ietf-poly1305", true, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 32, 32, 12},
    {"aes-128-cfb", false, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CFB, 16, 16, 0},
    {"aes-192-cfb", false, GCRY_CIPHER_AES192, GCRY_CIPHER_MODE_CFB, 24, 16, 0},
    {"aes-256-cfb", false, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CFB, 32, 16, 0},
    {"aes-128-ctr", false, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_CTR, 16, 16, 0},
    {"aes-192-ctr", false, GCRY_CIPHER_AES192, GCRY_CIPHER_MODE_CTR, 24, 16, 0},
    {"aes-256-ctr", false, GCRY_CIPHER_AES256, GCRY_CIPHER_MODE_CTR, 32, 16, 0},
    {"chacha20-ietf", false, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_STREAM, 32, 12, 0},
};

// Known to Shadowsocks, but not to be had from this libgcrypt: it refuses a 24-byte ChaCha20
// nonce, and XChaCha20's key step (HChaCha20) is not offered on its own.
constexpr std::string_view kWithoutLibrarySupport[] = {"xchacha20-ietf-poly1305"};

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char matters: tolower is undefined for negative values other than EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A misuse of the library (a wrong length), a fault of this program: end it.
void check(gcry_error_t error) {
  if (error != 0) std::abort();
}

}  // namespace

Result<const CipherSpec*> findCipher(std::string_view name) {
  const auto wanted = lower(name);
  for (const auto& spec : kCiphers) {
    // Points into the static table, so the result stays valid for the whole run.
    if (wanted == spec.name) return &spec;
  }
  for (const auto known : kWithoutLibrarySupport) {
    if (wanted == known)
      return fail("libgcrypt " + std::string(gcry_check_version(nullptr)) + " cannot do " +
                  std::string(known));
  }
  return fail("unknown cipher");
}

std::span<const CipherSpec> usableCiphers() {
  return kCiphers;
}

void CipherHandle::Close::operator()(void* h) const {
  gcry_cipher_close(static_cast<gcry_cipher_hd_t>(h));
}

Result<CipherHandle> CipherHandle::open(const CipherSpec& spec, std::span<const std::uint8_t> key) {
  gcry_cipher_hd_t h = nullptr;
  if (const auto e = gcry_cipher_open(&h, spec.algorithm, spec.mode, 0); e != 0) {
    return fail(std::string("open ") + spec.name + ": " + gcry_strerror(e));
  }
  CipherHandle out;
  out.spec = &spec;
  // The handle is owned before the key is set, so a refused key still closes it on return.
  out.handle.reset(h);
  if (const auto e = gcry_cipher_setkey(h, key.data(), key.size()); e != 0) {
    return fail(std::string("key of ") + spec.name + ": " + gcry_strerror(e));
  }
  return out;
}

void CipherHandle::seal(std::span<const std::uint8_t> nonce, std::uint8_t* data, std::size_t size) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle.get());
  // Setting the nonce starts a new message under the same key, so one handle can seal many.
  check(gcry_cipher_setiv(h, nonce.data(), nonce.size()));
  check(gcry_cipher_final(h));
  check(gcry_cipher_encrypt(h, data, size, nullptr, 0));
  check(gcry_cipher_gettag(h, data + size, CipherSpec::kTagSize));
}

// Decryption comes before the tag check, so after false the buffer holds unverified bytes that the
// caller must drop. A wrong tag can come with any input and is reported, while an error in the
// calls before it ends the program.
bool CipherHandle::open(std::span<const std::uint8_t> nonce, std::uint8_t* data, std::size_t size) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle.get());
  check(gcry_cipher_setiv(h, nonce.data(), nonce.size()));
  check(gcry_cipher_final(h));
  check(gcry_cipher_decrypt(h, data, size, nullptr, 0));
  return gcry_cipher_checktag(h, data + size, CipherSpec::kTagSize) == 0;
}

void CipherHandle::setIv(std::span<const std::uint8_t> iv) {
  auto* h = static_cast<gcry_cipher_hd_t>(handle.get());
  // Counter mode takes its IV as the first counter block.
  check(spec->mode == GCRY_CIPHER_MODE_CTR ? gcry_cipher_setctr(h, iv.data(), iv.size())
                                           : gcry_cipher_setiv(h, iv.data(), iv.size()));
}

// Data must come in stream order with nothing left out, since the cipher goes on from where the
// last call stopped.
void CipherHandle::encrypt(std::uint8_t* data, std::size_t size) {
  check(gcry_cipher_encrypt(static_cast<gcry_cipher_hd_t>(handle.get()), data, size, nullptr, 0));
}

// Not interchangeable with encrypt: in CFB mode the key stream depends on the ciphertext, which is
// the output there and the input here.
void CipherHandle::decrypt(std::uint8_t* data, std::size_t size) {
  check(gcry_cipher_decrypt(static_cast<gcry_cipher_hd_t>(handle.get()), data, size, nullptr, 0));
}

}  // namespace tessaril::proxy
