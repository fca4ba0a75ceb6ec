#pragma once

// Protection of a secret at rest for the current user (the stored profile's password).

#include <QByteArray>
#include <QString>
#include <optional>

#include "models/failure.h"

namespace tessaril::app::platform {

// Per-user protection of a secret at rest. On Windows the system's data protection of the
// current user; elsewhere an authenticated secret box under a random key kept in a per-user file
// that only the user can read (created on first protect).
class DataProtection {
 public:
  // keyFile is used only where the system has no per-user facility; empty = the default place
  // beside the user's settings.
  explicit DataProtection(QString keyFile = {});

  Expected<QByteArray> protect(const QByteArray& plain) const;
  // nullopt when the blob was not made by protect for this user (or is damaged).
  std::optional<QByteArray> unprotect(const QByteArray& blob) const;

  // Whether the blob has the form protect gives (whether or not it still unprotects here).
  static bool isProtectedBlob(const QByteArray& blob);

  static QString defaultKeyFile();

 private:
  QString _keyFile;
};

}  // namespace tessaril::app::platform
