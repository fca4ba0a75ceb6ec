// A stand-in for wintun.dll, for tests under Wine only (Wine has no Wintun driver). It exports the
// functions of wintun.h; the "adapter" is a TCP connection to the test on 127.0.0.1 at the port in
// TESSARIL_WINTUN_STANDIN_PORT, over which packets travel both ways as frames of a four-byte
// big-endian length and the packet. The first frame says "create <name> <tunnel type>". When the
// test closes the connection, the session ends as an adapter that goes away does. Never shipped.

#include <winsock2.h>
// After winsock2.h, which it would otherwise pull in the old form of.
#include <windows.h>
// Needs both before it.
#include <wintun.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One TCP connection to the test. The mutex keeps the header and body of a frame together when
// several threads send packets.
struct Adapter {
  SOCKET socket = INVALID_SOCKET;
  std::mutex sending;
};

// The receiving side of an adapter, which it borrows and does not free. The lock guards the packet
// queue and the ended flag, both shared between the reader thread and the callers of
// WintunReceivePacket.
struct Session {
  Adapter* adapter = nullptr;
  HANDLE readable = nullptr;
  std::mutex lock;
  std::deque<std::vector<BYTE>> packets;
  bool ended = false;
  std::thread reader;
};

// Loops because send may take only part of the data; false means the connection failed before all
// of it was handed over.
bool sendAll(SOCKET socket, const char* data, int size) {
  while (size > 0) {
    const int sent = send(socket, data, size, 0);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

// Fills the whole buffer or returns false. An orderly close (recv gives 0) counts as failure too,
// so a frame cut short is never delivered.
bool receiveAll(SOCKET socket, char* data, int size) {
  while (size > 0) {
    const int got = recv(socket, data, size, 0);
    if (got <= 0) return false;
    data += got;
    size -= got;
  }
  return true;
}

std::string narrow(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) out.push_back(*text < 128 ? static_cast<char>(*text) : '?');
  return out;
}

// Writes one frame, length first in big-endian order: a packet of 1500 bytes (0x05DC) gets the
// header 0, 0, 5, 220.
void frame(Adapter* adapter, const BYTE* data, DWORD size) {
  const BYTE header[4] = {static_cast<BYTE>(size >> 24), static_cast<BYTE>(size >> 16),
                          static_cast<BYTE>(size >> 8), static_cast<BYTE>(size)};
  std::lock_guard guard(adapter->sending);
  sendAll(adapter->socket, reinterpret_cast<const char*>(header), 4);
  sendAll(adapter->socket, reinterpret_cast<const char*>(data), static_cast<int>(size));
}

// Body of the session's reader thread: queues each frame as a packet until the connection ends or
// a frame is refused, then marks the session ended and signals once more, so that a waiting caller
// wakes and learns of it.
void readFrames(Session* session) {
  for (;;) {
    BYTE header[4];
    if (!receiveAll(session->adapter->socket, reinterpret_cast<char*>(header), 4)) break;
    const DWORD size =
        (DWORD{header[0]} << 24) | (DWORD{header[1]} << 16) | (DWORD{header[2]} << 8) | header[3];
    std::vector<BYTE> packet(size);
    // A frame over the limit ends the session just as a lost connection does; its body is left
    // unread, so the start of the next frame could not be found.
    if (size > WINTUN_MAX_IP_PACKET_SIZE ||
        !receiveAll(session->adapter->socket, reinterpret_cast<char*>(packet.data()),
                    static_cast<int>(size))) {
      break;
    }
    std::lock_guard guard(session->lock);
    session->packets.push_back(std::move(packet));
    // Several packets may arrive before a waiter runs, and their signals merge into one, so the
    // caller has to receive until it gets null before it waits again.
    SetEvent(session->readable);
  }
  std::lock_guard guard(session->lock);
  session->ended = true;
  SetEvent(session->readable);
}

}  // namespace

extern "C" {

__declspec(dllexport) WINTUN_CREATE_ADAPTER_FUNC WintunCreateAdapter;
__declspec(dllexport) WINTUN_OPEN_ADAPTER_FUNC WintunOpenAdapter;
__declspec(dllexport) WINTUN_CLOSE_ADAPTER_FUNC WintunCloseAdapter;
__declspec(dllexport) WINTUN_DELETE_DRIVER_FUNC WintunDeleteDriver;
__declspec(dllexport) WINTUN_GET_ADAPTER_LUID_FUNC WintunGetAdapterLUID;
__declspec(dllexport) WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC WintunGetRunningDriverVersion;
__declspec(dllexport) WINTUN_SET_LOGGER_FUNC WintunSetLogger;
__declspec(dllexport) WINTUN_START_SESSION_FUNC WintunStartSession;
__declspec(dllexport) WINTUN_END_SESSION_FUNC WintunEndSession;
__declspec(dllexport) WINTUN_GET_READ_WAIT_EVENT_FUNC WintunGetReadWaitEvent;
__declspec(dllexport) WINTUN_RECEIVE_PACKET_FUNC WintunReceivePacket;
__declspec(dllexport) WINTUN_RELEASE_RECEIVE_PACKET_FUNC WintunReleaseReceivePacket;
__declspec(dllexport) WINTUN_ALLOCATE_SEND_PACKET_FUNC WintunAllocateSendPacket;
__declspec(dllexport) WINTUN_SEND_PACKET_FUNC WintunSendPacket;

// Connects to the test and announces the adapter with the "create" frame before any packet can be
// sent. Without the port variable it fails with ERROR_NOT_SUPPORTED; the requested GUID is
// ignored.
WINTUN_ADAPTER_HANDLE WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnelType, const GUID*) {
  const char* port = std::getenv("TESSARIL_WINTUN_STANDIN_PORT");
  if (port == nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  auto* adapter = new Adapter;
  adapter->socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in test{};
  test.sin_family = AF_INET;
  test.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  test.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(adapter->socket, reinterpret_cast<sockaddr*>(&test), sizeof test) != 0) {
    closesocket(adapter->socket);
    delete adapter;
    // Set after the cleanup, whose own calls could overwrite the last error.
    SetLastError(ERROR_CONNECTION_REFUSED);
    return nullptr;
  }
  const std::string hello = "create " + narrow(name) + " " + narrow(tunnelType);
  frame(adapter, reinterpret_cast<const BYTE*>(hello.data()), static_cast<DWORD>(hello.size()));
  return reinterpret_cast<WINTUN_ADAPTER_HANDLE>(adapter);
}

// Finds no existing adapter, whatever the name, so a caller has to create one.
WINTUN_ADAPTER_HANDLE WINAPI WintunOpenAdapter(LPCWSTR) {
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

// Accepts null. Any session on the adapter must have ended first, since its reader thread still
// uses the socket and the Adapter.
VOID WINAPI WintunCloseAdapter(WINTUN_ADAPTER_HANDLE handle) {
  auto* adapter = reinterpret_cast<Adapter*>(handle);
  if (adapter == nullptr) return;
  closesocket(adapter->socket);
  delete adapter;
}

BOOL WINAPI WintunDeleteDriver(VOID) {
  return TRUE;
}

VOID WINAPI WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE, NET_LUID* luid) {
  luid->Value = 0x1234;
}

DWORD WINAPI WintunGetRunningDriverVersion(VOID) {
  return 0x0e;
}

VOID WINAPI WintunSetLogger(WINTUN_LOGGER_CALLBACK) {}

// A power of two shares no bit with the number below it: 0x40000 & 0x3FFFF is 0, while 0x60000 &
// 0x5FFFF leaves 0x40000 and is refused. The capacity is only checked; the packet queue does not
// depend on it.
WINTUN_SESSION_HANDLE WINAPI WintunStartSession(WINTUN_ADAPTER_HANDLE handle, DWORD capacity) {
  // As the real one: a power of two between the two bounds.
  if (capacity < WINTUN_MIN_RING_CAPACITY || capacity > WINTUN_MAX_RING_CAPACITY ||
      (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* session = new Session;
  session->adapter = reinterpret_cast<Adapter*>(handle);
  // Auto-reset and initially unsignalled. It has to exist before the reader thread starts, because
  // that thread signals it.
  session->readable = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  session->reader = std::thread(readFrames, session);
  return reinterpret_cast<WINTUN_SESSION_HANDLE>(session);
}

VOID WINAPI WintunEndSession(WINTUN_SESSION_HANDLE handle) {
  auto* session = reinterpret_cast<Session*>(handle);
  // Makes the reader's blocked recv return, so the join can finish; only then may the event and
  // the session go. The socket itself stays open until WintunCloseAdapter, but carries no more
  // data.
  shutdown(session->adapter->socket, SD_BOTH);
  session->reader.join();
  CloseHandle(session->readable);
  delete session;
}

// The session owns this event: callers wait on it but do not close it, and it is invalid after
// WintunEndSession.
HANDLE WINAPI WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE handle) {
  return reinterpret_cast<Session*>(handle)->readable;
}

BYTE* WINAPI WintunReceivePacket(WINTUN_SESSION_HANDLE handle, DWORD* size) {
  auto* session = reinterpret_cast<Session*>(handle);
  std::lock_guard guard(session->lock);
  if (session->packets.empty()) {
    // Packets queued before the connection ended are still handed out; ERROR_HANDLE_EOF appears
    // only once the queue is empty.
    SetLastError(session->ended ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  auto& packet = session->packets.front();
  *size = static_cast<DWORD>(packet.size());
  // The extra byte keeps the request above zero for an empty packet, as malloc(0) may return null,
  // which the caller would read as no packet. The copy belongs to the caller until
  // WintunReleaseReceivePacket frees it.
  auto* copy = static_cast<BYTE*>(std::malloc(packet.size() + 1));
  std::memcpy(copy, packet.data(), packet.size());
  session->packets.pop_front();
  return copy;
}

VOID WINAPI WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE, const BYTE* packet) {
  std::free(const_cast<BYTE*>(packet));
}

// Returns a pointer just past the stored size, not the start of the allocation, so the caller must
// not free it; WintunSendPacket does.
BYTE* WINAPI WintunAllocateSendPacket(WINTUN_SESSION_HANDLE, DWORD size) {
  if (size > WINTUN_MAX_IP_PACKET_SIZE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The packet's size lies before it, for WintunSendPacket.
  auto* block = static_cast<BYTE*>(std::malloc(sizeof(DWORD) + size));
  std::memcpy(block, &size, sizeof size);
  return block + sizeof(DWORD);
}

VOID WINAPI WintunSendPacket(WINTUN_SESSION_HANDLE handle, const BYTE* packet) {
  auto* session = reinterpret_cast<Session*>(handle);
  // Steps back to the start of the block: for a 60-byte packet, 64 bytes were allocated and the
  // packet begins at offset 4. The pointer must come from WintunAllocateSendPacket and is invalid
  // after this call.
  const BYTE* block = packet - sizeof(DWORD);
  DWORD size = 0;
  std::memcpy(&size, block, sizeof size);
  frame(session->adapter, packet, size);
  std::free(const_cast<BYTE*>(block));
}

}  // extern "C"
