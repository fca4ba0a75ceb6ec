/*
 * Resolves a host name without blocking the caller. lookupHost hands the blocking resolve to a
 * thread pool and suspends until its result is there. Resolver errors come back as platform
 * failures carrying the system's text.
 */
#include "platform/host_lookup.h"

#include <qcoro/qcorofuture.h>

#include <QtConcurrent/QtConcurrentRun>

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace tessaril::app::platform {
namespace {

// Blocking; runs on the global thread pool.
Expected<QStringList> resolve(const QByteArray& host, AddressFamily family) {
#ifdef Q_OS_WIN
  // Winsock must be started before any lookup. The static runs this once, even with several pool
  // threads arriving together, and its outcome holds for all later calls.
  static const bool winsockReady = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!winsockReady) return fail(Failure::platform(QStringLiteral("Winsock unavailable")));
#endif
  addrinfo hints{};
  hints.ai_family = family == AddressFamily::ipv4Only ? AF_INET : AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int error = ::getaddrinfo(host.constData(), nullptr, &hints, &list);
  if (error != 0) {
#ifdef Q_OS_WIN
    return fail(Failure::platform(QString::fromWCharArray(gai_strerrorW(error))));
#else
    return fail(Failure::platform(QString::fromLocal8Bit(gai_strerror(error))));
#endif
  }
  QStringList addresses;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    // Entries of other families leave `raw` null and are skipped, so a successful lookup can still
    // give an empty list.
    if (raw && ::inet_ntop(entry->ai_family, raw, text, sizeof text)) {
      addresses.append(QString::fromLatin1(text));
    }
  }
  ::freeaddrinfo(list);
  return addresses;
}

}  // namespace

QCoro::Task<Expected<QStringList>> lookupHost(QString host, AddressFamily family) {
  // The host is converted to its own byte array before the worker starts, so the two threads share
  // no string.
  co_return co_await QtConcurrent::run(resolve, host.toUtf8(), family);
}

}  // namespace tessaril::app::platform
