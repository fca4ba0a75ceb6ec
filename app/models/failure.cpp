#include "models/failure.h"

namespace tessaril::app {

QString Failure::displayText() const {
  switch (kind) {
    case FailureKind::State:
      return QStringLiteral("Bad state: ") + message;
    case FailureKind::Timeout:
      return QStringLiteral("TimeoutException: ") + message;
    case FailureKind::General:
      return QStringLiteral("Exception: ") + message;
    case FailureKind::Platform:
      break;
  }
  return message;
}

}  // namespace tessaril::app
