#pragma once

// The tunnel's live traffic rates, asked of the service once a second while someone shows them.

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QTimer>
#include <optional>

#include "models/traffic_rate.h"

namespace tessaril::app {

class ServiceIpc;

class TrafficMeter : public QObject {
  Q_OBJECT

 public:
  explicit TrafficMeter(ServiceIpc& ipc,
                        std::chrono::milliseconds interval = std::chrono::seconds(1),
                        QObject* parent = nullptr);
  ~TrafficMeter() override;

  // Asks once a second while active (the window shows the rates and the tunnel is up); an
  // inactive meter asks nothing and forgets its rates.
  void setActive(bool active);
  bool isActive() const { return _timer.isActive(); }
  // The last rates; nullopt until two answers came, while inactive, or when the service has none.
  const std::optional<TrafficRates>& rates() const { return _rates; }
  // False once the service answered that it does not know the request: it is not asked again
  // on this connection to it.
  bool isSupported() const { return _supported; }

 signals:
  void changed();

 private:
  QCoro::Task<void> _ask();
  void _setRates(std::optional<TrafficRates> rates);

  ServiceIpc& _ipc;
  QTimer _timer;
  TrafficRateMeter _meter;
  std::optional<TrafficRates> _rates;
  bool _supported = true;
  bool _wanted = false;
  bool _asking = false;
};

}  // namespace tessaril::app
