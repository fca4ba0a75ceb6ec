/*
 * Resolves a host name through the wide-character Winsock calls on the calling thread, converting
 * the name from UTF-8 and the addresses back to it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "common/platform/win32.h"
#include "platform/host_resolver.h"

namespace tessaril::app::platform {

Result<std::vector<std::string>> resolveHost(std::string_view host, AddressFamily family) {
  // Runs once per process, on the first lookup; a failed start is remembered and reported by each
  // later call as well.
  static const int startup = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (startup != 0)
    return tessaril::fail("Winsock: " + tessaril::platform::win32::errorMessage(startup));
  ADDRINFOW hints{};
  hints.ai_family = family == AddressFamily::ipv4Only ? AF_INET : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* list = nullptr;
  const std::wstring name = tessaril::platform::win32::wide(host);
  const int error = GetAddrInfoW(name.c_str(), nullptr, &hints, &list);
  // The error is the function's return value, so it is passed on directly instead of being read
  // from the thread's last error.
  if (error != 0) return tessaril::fail(tessaril::platform::win32::errorMessage(error));
  std::vector<std::string> addresses;
  for (const ADDRINFOW* entry = list; entry; entry = entry->ai_next) {
    wchar_t text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    } else if (entry->ai_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    }
    // Families other than IPv4 and IPv6 leave `raw` null and are skipped.
    if (raw && InetNtopW(entry->ai_family, raw, text, INET6_ADDRSTRLEN)) {
      addresses.push_back(tessaril::platform::win32::utf8(text));
    }
  }
  // A list from GetAddrInfoW has to be released by its wide counterpart, after the last entry is
  // read.
  FreeAddrInfoW(list);
  return addresses;
}

}  // namespace tessaril::app::platform
