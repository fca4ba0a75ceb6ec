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

std::optional<QString> failureHeadlineKey(const QString& shown) {
  // The control channel's own losses, and the service's answer while it shuts down.
  if (shown.startsWith(QLatin1String("Bad state: ")) ||
      shown == QLatin1String("service_disconnected") ||
      shown == QLatin1String("service stopping") ||
      shown == QLatin1String("Exception: service stopping")) {
    return QStringLiteral("errServiceStopped");
  }
  // The setup gate's three steps.
  if (shown == QLatin1String("Install failed") || shown == QLatin1String("Service start failed") ||
      shown == QLatin1String("IPC connect failed")) {
    return QStringLiteral("errSetupFailed");
  }
  // A connect attempt that failed at one of its steps, was refused by the service (a kill switch
  // it cannot set up included) or got no answer in time.
  if (shown.startsWith(QLatin1String("Exception: ")) ||
      shown.startsWith(QLatin1String("TimeoutException: "))) {
    return QStringLiteral("errConnectFailed");
  }
  return std::nullopt;
}

}  // namespace tessaril::app
