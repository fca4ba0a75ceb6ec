/*
 * Polls the service for its byte counters and turns successive answers into rates. setActive
 * starts and stops the timer, each tick runs _ask, and _setRates stores the outcome and signals a
 * change. An answer that the command is unknown stops the polling until the channel connects
 * again.
 */
#include "services/traffic_meter.h"

#include <QJsonObject>
#include <QPointer>

#include "common/control_protocol.h"
#include "services/service_ipc.h"

namespace tessaril::app {

TrafficMeter::TrafficMeter(ServiceIpc& ipc, std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent), _ipc(ipc) {
  _timer.setInterval(interval);
  connect(&_timer, &QTimer::timeout, this, [this] { _ask(); });
  // Another connection may reach another service version: it is asked again.
  connect(&_ipc, &ServiceIpc::connected, this, [this] {
    const bool was = _supported;
    _supported = true;
    _meter.reset();
    // _ask had stopped the timer for lack of support; the remembered wish decides whether it runs
    // again.
    if (!was) {
      setActive(_wanted);
      emit changed();
    }
  });
}

TrafficMeter::~TrafficMeter() {
  _timer.stop();
}

void TrafficMeter::setActive(bool active) {
  // Kept even while the service lacks support, so that a later connection can act on it.
  _wanted = active;
  const bool run = active && _supported;
  if (run == _timer.isActive()) return;
  if (run) {
    _timer.start();
    // The first question goes out at once instead of one interval later.
    _ask();
  } else {
    _timer.stop();
    _meter.reset();
    _setRates(std::nullopt);
  }
}

void TrafficMeter::_setRates(std::optional<TrafficRates> rates) {
  const bool same =
      rates.has_value() == _rates.has_value() &&
      (!rates || (rates->received == _rates->received && rates->sent == _rates->sent));
  _rates = rates;
  if (!same) emit changed();
}

QCoro::Task<void> TrafficMeter::_ask() {
  if (_asking) co_return;  // a slow answer is not queued behind
  _asking = true;
  // The meter may be destroyed while the reply is awaited, so no member is touched before this is
  // checked.
  const QPointer<TrafficMeter> self(this);
  ServiceIpc::Request request;
  request[wire::kType] = wire::kStats;
  const auto reply = co_await _ipc.sendCommand(std::move(request));
  if (!self) co_return;
  _asking = false;
  // An answer arriving after the stop must not bring back the rates just cleared.
  if (!_timer.isActive()) co_return;
  if (!reply) {
    _meter.reset();
    _setRates(std::nullopt);
    co_return;
  }
  if (reply->value(QLatin1String(wire::kSuccess)) != QJsonValue(true)) {
    const QString error = reply->value(QLatin1String(wire::kError)).toString();
    if (error.startsWith(QStringLiteral("unknown command"))) {
      _supported = false;
      _timer.stop();
    }
    _meter.reset();
    _setRates(std::nullopt);
    // _setRates is silent when there were no rates before, so the loss of support needs its own
    // signal.
    if (!_supported) emit changed();
    co_return;
  }
  const QJsonValue received = reply->value(QLatin1String(wire::kBytesReceived));
  const QJsonValue sent = reply->value(QLatin1String(wire::kBytesSent));
  if (!received.isDouble() || !sent.isDouble() || received.toDouble() < 0 || sent.toDouble() < 0) {
    _setRates(std::nullopt);
    co_return;
  }
  _setRates(_meter.add(static_cast<std::uint64_t>(received.toDouble()),
                       static_cast<std::uint64_t>(sent.toDouble()),
                       TrafficRateMeter::Clock::now()));
}

}  // namespace tessaril::app
