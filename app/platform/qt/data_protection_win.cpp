/*
 * Passes secrets to the DPAPI helpers as views of the caller's bytes and copies the results into
 * new byte arrays. The calls share no state, and the stored key file name plays no part in them.
 */
#include "platform/dpapi_win.h"
#include "platform/qt/data_protection.h"

namespace tessaril::app::platform {

// DPAPI keys belong to the Windows user; no key file is involved.
DataProtection::DataProtection(QString keyFile) : _keyFile(std::move(keyFile)) {}

QString DataProtection::defaultKeyFile() {
  return {};
}

Expected<QByteArray> DataProtection::protect(const QByteArray& plain) const {
  auto blob = dpapiProtect(std::string_view(plain.constData(), plain.size()));
  if (!blob) return fail(Failure::platform(QStringLiteral("CryptProtectData failed")));
  // The length is given explicitly, so zero bytes inside the blob survive.
  return QByteArray(blob->data(), static_cast<qsizetype>(blob->size()));
}

bool DataProtection::isProtectedBlob(const QByteArray& blob) {
  return isDpapiBlob(std::string_view(blob.constData(), blob.size()));
}

std::optional<QByteArray> DataProtection::unprotect(const QByteArray& blob) const {
  auto plain = dpapiUnprotect(std::string_view(blob.constData(), blob.size()));
  if (!plain) return std::nullopt;
  return QByteArray(plain->data(), static_cast<qsizetype>(plain->size()));
}

}  // namespace tessaril::app::platform
