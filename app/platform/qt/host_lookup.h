#pragma once

// Name resolution for the app: the Qt-free resolver run off the event loop's thread.

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>

#include "models/failure.h"
#include "platform/host_resolver.h"

namespace tessaril::app::platform {

// Name resolution through the system resolver (so the hosts file counts), run off the event
// loop's thread. Addresses in the resolver's order, as text. A failed lookup is a platform
// failure with the resolver's text.
QCoro::Task<Expected<QStringList>> lookupHost(QString host, AddressFamily family);

}  // namespace tessaril::app::platform
