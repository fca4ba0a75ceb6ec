// Asio calls AcceptEx and GetAcceptExSockaddrs by name. Imported statically they would make
// MSWSOCK.dll a load-time import, and a DLL that is not one of the system's known DLLs is looked
// for in the program's own folder first, before `main` can restrict the search: an elevated
// install run from a folder the user may write would load the user's DLL. Defined here, they
// reach the functions through Winsock itself, which the documentation recommends anyway.

#include <winsock2.h>
// Needs winsock2.h before it.
#include <mswsock.h>

namespace {

// The provider's extension function `id`, asked of a socket made for the purpose; null when
// Winsock has none.
template <class Function>
Function extension(GUID id) {
  const SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (probe == INVALID_SOCKET) return nullptr;
  Function found = nullptr;
  DWORD size = 0;
  if (WSAIoctl(probe, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &found, sizeof found,
               &size, nullptr, nullptr) != 0) {
    found = nullptr;
  }
  closesocket(probe);
  return found;
}

}  // namespace

extern "C" {

WINBOOL WINAPI AcceptEx(SOCKET listening, SOCKET accepted, PVOID buffer, DWORD receiveLength,
                        DWORD localLength, DWORD remoteLength, LPDWORD received,
                        LPOVERLAPPED overlapped) {
  static const auto function = extension<LPFN_ACCEPTEX>(WSAID_ACCEPTEX);
  if (function == nullptr) {
    WSASetLastError(WSAEOPNOTSUPP);
    return FALSE;
  }
  return function(listening, accepted, buffer, receiveLength, localLength, remoteLength, received,
                  overlapped);
}

VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD receiveLength, DWORD localLength,
                                 DWORD remoteLength, sockaddr** local, LPINT localSize,
                                 sockaddr** remote, LPINT remoteSize) {
  // Called only for a connection AcceptEx took, so the lookup has worked before.
  static const auto function = extension<LPFN_GETACCEPTEXSOCKADDRS>(WSAID_GETACCEPTEXSOCKADDRS);
  if (function == nullptr) {
    *local = *remote = nullptr;
    *localSize = *remoteSize = 0;
    return;
  }
  function(buffer, receiveLength, localLength, remoteLength, local, localSize, remote, remoteSize);
}

}  // extern "C"
