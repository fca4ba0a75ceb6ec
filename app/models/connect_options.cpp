/*
 * Reads a service's reply in two steps: an unsuccessful one is told apart by its error text, a
 * successful one by the names it lists.
 */
#include "models/connect_options.h"

#include <QJsonArray>

#include "common/control_protocol.h"

namespace tessaril::app {

std::optional<ConnectOptions> capabilitiesIn(const QJsonObject& reply) {
  if (reply.value(QLatin1String(wire::kSuccess)) != QJsonValue(true)) {
    // The comparison is exact, so this text must equal the service's wording letter for letter.
    const QString unknown =
        QStringLiteral("unknown command: ") + QLatin1String(wire::kCapabilitiesRequest);
    if (reply.value(QLatin1String(wire::kError)) == QJsonValue(unknown)) return ConnectOptions{};
    return std::nullopt;
  }
  const QJsonValue listed = reply.value(QLatin1String(wire::kCapabilities));
  if (!listed.isArray()) return std::nullopt;
  const QJsonArray names = listed.toArray();
  const auto has = [&names](const char* name) {
    return names.contains(QJsonValue(QLatin1String(name)));
  };
  return ConnectOptions{has(wire::kAutoReconnect), has(wire::kBlockIpv6), has(wire::kKillSwitch)};
}

}  // namespace tessaril::app
