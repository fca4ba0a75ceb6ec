// Off Windows there is no per-user data protection in the system: an authenticated secret box
// under a random key that lives in a file only the user can read stands in for it.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/qt/data_protection.h"

namespace tessaril::app::platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

bool sodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

QString systemText(int error) {
  return QString::fromLocal8Bit(std::strerror(error));
}

std::optional<Key> readKey(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  const int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key;
  const ssize_t got = ::read(fd, key.data(), key.size());
  char extra = 0;
  const ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != static_cast<ssize_t>(key.size()) || more != 0) return std::nullopt;
  return key;
}

Expected<Key> readOrCreateKey(const QString& path) {
  if (auto key = readKey(path)) return *key;
  const QString dir = QFileInfo(path).absolutePath();
  if (!QDir().mkpath(dir)) {
    return fail(Failure::platform(QStringLiteral("Cannot create key folder: ") + dir));
  }
  QFile::setPermissions(dir,
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  Key key;
  randombytes_buf(key.data(), key.size());
  const QByteArray native = QFile::encodeName(path);
  // O_EXCL: a key that already exists (made by another run a moment ago) is never replaced,
  // since replacing it would make every password protected under it unreadable.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) {
      if (auto existing = readKey(path)) return *existing;
      return fail(Failure::platform(QStringLiteral("Key file is damaged: ") + path));
    }
    return fail(Failure::platform(QStringLiteral("Cannot create key file: ") + systemText(error)));
  }
  const bool written =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(native.constData());
    return fail(Failure::platform(QStringLiteral("Cannot write key file: ") + path));
  }
  return key;
}

}  // namespace

DataProtection::DataProtection(QString keyFile)
    : _keyFile(keyFile.isEmpty() ? defaultKeyFile() : std::move(keyFile)) {}

QString DataProtection::defaultKeyFile() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/Tessaril/profile.key");
}

namespace {

// Leads every box, as the system's header leads a Windows data protection blob: a box that no
// longer opens is still known for one.
constexpr char kBoxHeader[] = "tessaril-box-1:";
constexpr qsizetype kHeaderSize = sizeof kBoxHeader - 1;
constexpr qsizetype kOverhead =
    kHeaderSize + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;

}  // namespace

bool DataProtection::isProtectedBlob(const QByteArray& blob) {
  return blob.size() >= kOverhead && blob.startsWith(kBoxHeader);
}

Expected<QByteArray> DataProtection::protect(const QByteArray& plain) const {
  if (!sodiumReady()) return fail(Failure::platform(QStringLiteral("libsodium unavailable")));
  auto key = readOrCreateKey(_keyFile);
  if (!key) return fail(key.error());
  QByteArray blob(kOverhead + plain.size(), '\0');
  std::copy_n(kBoxHeader, kHeaderSize, blob.data());
  auto* nonce = reinterpret_cast<unsigned char*>(blob.data()) + kHeaderSize;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.constData()),
                        static_cast<unsigned long long>(plain.size()), nonce, key->data());
  sodium_memzero(key->data(), key->size());
  return blob;
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray& blob) const {
  if (!sodiumReady() || !isProtectedBlob(blob)) return std::nullopt;
  auto key = readKey(_keyFile);
  if (!key) return std::nullopt;
  QByteArray plain(blob.size() - kOverhead, '\0');
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.constData()) + kHeaderSize;
  const int opened = crypto_secretbox_open_easy(
      reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
      static_cast<unsigned long long>(blob.size() - kHeaderSize - crypto_secretbox_NONCEBYTES),
      nonce, key->data());
  sodium_memzero(key->data(), key->size());
  if (opened != 0) return std::nullopt;
  return plain;
}

}  // namespace tessaril::app::platform
