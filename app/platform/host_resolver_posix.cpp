/*
 * Resolves a host name with getaddrinfo on the calling thread and returns the addresses as text.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include "platform/host_resolver.h"

namespace tessaril::app::platform {

Result<std::vector<std::string>> resolveHost(std::string_view host, AddressFamily family) {
  addrinfo hints{};
  hints.ai_family = family == AddressFamily::ipv4Only ? AF_INET : AF_UNSPEC;
  // Fixing the socket type avoids one entry per type for the same address.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The copy supplies the terminating null, which a string_view does not promise.
  const int error = ::getaddrinfo(std::string(host).c_str(), nullptr, &hints, &list);
  if (error != 0) return tessaril::fail(::gai_strerror(error));
  std::vector<std::string> addresses;
  for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    // An entry that is neither IPv4 nor IPv6, or that cannot be converted, is left out without
    // failing the lookup.
    if (raw && ::inet_ntop(entry->ai_family, raw, text, sizeof text)) addresses.emplace_back(text);
  }
  ::freeaddrinfo(list);
  return addresses;
}

}  // namespace tessaril::app::platform
