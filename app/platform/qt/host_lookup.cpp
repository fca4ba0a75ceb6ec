/*
 * Runs the resolver on a pool thread, then resumes the coroutine to turn its answer into Qt
 * strings.
 */
#include "platform/qt/host_lookup.h"

#include <qcoro/qcorofuture.h>

#include <QtConcurrent/QtConcurrentRun>

namespace tessaril::app::platform {

// The host is taken by value, so the coroutine keeps its own copy while suspended.
QCoro::Task<Expected<QStringList>> lookupHost(QString host, AddressFamily family) {
  // Blocking; runs on the global thread pool.
  const auto found = co_await QtConcurrent::run(resolveHost, host.toStdString(), family);
  if (!found) co_return fail(Failure::platform(QString::fromStdString(found.error().message())));
  QStringList addresses;
  for (const std::string& address : *found) addresses.append(QString::fromStdString(address));
  co_return addresses;
}

}  // namespace tessaril::app::platform
