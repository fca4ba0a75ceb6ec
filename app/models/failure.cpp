#include "models/failure.h"

namespace tessaril::app {

QString Failure::displayText() const {
  switch (kind) {
    case FailureKind::state:
      return QStringLiteral("Bad state: ") + message;
    case FailureKind::timeout:
      return QStringLiteral("TimeoutException: ") + message;
    case FailureKind::general:
      return QStringLiteral("Exception: ") + message;
    case FailureKind::platform:
      break;
  }
  return message;
}

}  // namespace tessaril::app
