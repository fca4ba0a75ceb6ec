// The Windows TUN device: a Wintun adapter. wintun.dll is loaded at run time from the program's
// own folder only (the service's admin-only folder), never from the search path; packets go
// through the session's rings, and the ring's read-wait event wakes the event loop.

#include <asio/post.hpp>
#include <asio/windows/object_handle.hpp>
#include <cstring>
#include <filesystem>

#include "common/platform/path_text.h"
#include "common/platform/win32.h"
#include "tun_device.h"
// Needs windows.h and winsock2.h before it.
#include <wintun.h>

#include "../log.h"

namespace tessaril::forwarder {

namespace {

namespace win32 = platform::win32;

// The adapter's fixed GUID keeps Windows from making a new network profile at every connect.
constexpr GUID kAdapterGuid = {
    0x444a1eb7, 0x6ee6, 0x4973, {0xa0, 0xf7, 0xdf, 0x30, 0x8b, 0x18, 0xa1, 0x7a}};
constexpr wchar_t kTunnelType[] = L"Tessaril";
// Each ring holds 4 MiB, room for a few thousand full packets while the loop is busy.
constexpr DWORD kRingCapacity = 0x400000;
// Packets taken in one go before the loop serves others.
constexpr int kReadBatch = 256;

std::filesystem::path programFolder() {
  // Long enough for any path Windows gives a program.
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length);
  return std::filesystem::path(path).parent_path();
}

// The functions of wintun.h's API that the forwarder calls.
struct Wintun {
  HMODULE module = nullptr;
  WINTUN_CREATE_ADAPTER_FUNC* createAdapter = nullptr;
  WINTUN_CLOSE_ADAPTER_FUNC* closeAdapter = nullptr;
  WINTUN_GET_ADAPTER_LUID_FUNC* getAdapterLuid = nullptr;
  WINTUN_START_SESSION_FUNC* startSession = nullptr;
  WINTUN_END_SESSION_FUNC* endSession = nullptr;
  WINTUN_GET_READ_WAIT_EVENT_FUNC* getReadWaitEvent = nullptr;
  WINTUN_RECEIVE_PACKET_FUNC* receivePacket = nullptr;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC* releaseReceivePacket = nullptr;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC* allocateSendPacket = nullptr;
  WINTUN_SEND_PACKET_FUNC* sendPacket = nullptr;
};

Outcome<Wintun> loadWintun() {
  const auto folder = programFolder();
  const auto path = folder / L"wintun.dll";
  const std::string where = platform::utf8Text(folder);
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return failWith(ForwarderExit::wintunMissing,
                    forwarderExitReason(static_cast<int>(ForwarderExit::wintunMissing), where));
  }
  const auto unloadable = [&](const std::string& detail) {
    return failWith(ForwarderExit::wintunUnloadable,
                    forwarderExitReason(static_cast<int>(ForwarderExit::wintunUnloadable), where) +
                        ": " + detail);
  };
  // By full path; what the DLL itself imports comes from System32 only.
  Wintun api;
  api.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (api.module == nullptr) return unloadable(win32::lastError().message());
  bool complete = true;
  const auto resolve = [&](auto*& function, const char* name) {
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
        reinterpret_cast<void*>(GetProcAddress(api.module, name)));
    complete = complete && function != nullptr;
  };
  resolve(api.createAdapter, "WintunCreateAdapter");
  resolve(api.closeAdapter, "WintunCloseAdapter");
  resolve(api.getAdapterLuid, "WintunGetAdapterLUID");
  resolve(api.startSession, "WintunStartSession");
  resolve(api.endSession, "WintunEndSession");
  resolve(api.getReadWaitEvent, "WintunGetReadWaitEvent");
  resolve(api.receivePacket, "WintunReceivePacket");
  resolve(api.releaseReceivePacket, "WintunReleaseReceivePacket");
  resolve(api.allocateSendPacket, "WintunAllocateSendPacket");
  resolve(api.sendPacket, "WintunSendPacket");
  if (!complete) {
    FreeLibrary(api.module);
    return unloadable("it lacks a function of the Wintun API");
  }
  return api;
}

// The IPv4 MTU of the adapter, through the IP helper (loaded from System32 when needed).
bool setMtu(const NET_LUID& luid, std::uint32_t mtu) {
  using Initialize = VOID(WINAPI*)(PMIB_IPINTERFACE_ROW);
  using Access = NETIO_STATUS(WINAPI*)(PMIB_IPINTERFACE_ROW);
  const auto initialize = win32::iphlpapi<Initialize>("InitializeIpInterfaceEntry");
  const auto get = win32::iphlpapi<Access>("GetIpInterfaceEntry");
  const auto set = win32::iphlpapi<Access>("SetIpInterfaceEntry");
  if (initialize == nullptr || get == nullptr || set == nullptr) return false;
  MIB_IPINTERFACE_ROW row;
  initialize(&row);
  row.InterfaceLuid = luid;
  row.Family = AF_INET;
  if (get(&row) != NO_ERROR) return false;
  row.NlMtu = mtu;
  // Set refuses an IPv4 row that carries a site prefix length.
  row.SitePrefixLength = 0;
  return set(&row) == NO_ERROR;
}

class WintunDevice final : public TunDevice {
 public:
  WintunDevice(asio::io_context& context, const Wintun& functions)
      : io(context), api(functions), readable(context) {}

  ~WintunDevice() override {
    asio::error_code ignored;
    readable.close(ignored);
    if (session != nullptr) api.endSession(session);
    if (adapter != nullptr) api.closeAdapter(adapter);
    FreeLibrary(api.module);
  }

  Outcome<void> create(const std::string& name, std::uint32_t mtu) {
    const auto failed = [&](const std::string& what) {
      return failWith(ForwarderExit::adapterFailed, what + ": " + win32::lastError().message());
    };
    adapter = api.createAdapter(win32::wide(name).c_str(), kTunnelType, &kAdapterGuid);
    if (adapter == nullptr) return failed("create the Wintun adapter " + name);
    NET_LUID luid{};
    api.getAdapterLuid(adapter, &luid);
    if (!setMtu(luid, mtu)) {
      log(LogLevel::warning, "the MTU of " + name + " could not be set; it keeps Windows' own");
    }
    session = api.startSession(adapter, kRingCapacity);
    if (session == nullptr) return failed("start the session of the adapter " + name);
    // The session owns its event; the loop waits on a copy of the handle, which it closes.
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), api.getReadWaitEvent(session), GetCurrentProcess(),
                         &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return failed("wait for the adapter's packets");
    }
    readable.assign(copy);
    return {};
  }

  void start(Receive receiver, Lost loser) override {
    receive = std::move(receiver);
    lost = std::move(loser);
    drain();
  }

  void send(std::span<const std::uint8_t> packet) override {
    // A full ring drops the packet; TCP sends it again.
    BYTE* slot = api.allocateSendPacket(session, static_cast<DWORD>(packet.size()));
    if (slot == nullptr) return;
    std::memcpy(slot, packet.data(), packet.size());
    api.sendPacket(session, slot);
  }

 private:
  void drain() {
    for (int round = 0; round < kReadBatch; ++round) {
      DWORD size = 0;
      BYTE* packet = api.receivePacket(session, &size);
      if (packet != nullptr) {
        receive(std::span<const std::uint8_t>(packet, size));
        api.releaseReceivePacket(session, packet);
        continue;
      }
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) {
        readable.async_wait([this](const asio::error_code& waited) {
          if (waited == asio::error::operation_aborted) return;
          if (waited) {
            lost(
                {ForwarderExit::deviceLost, "wait for the adapter's packets: " + waited.message()});
            return;
          }
          drain();
        });
        return;
      }
      lost({ForwarderExit::deviceLost, error == ERROR_HANDLE_EOF
                                           ? "the adapter is going away"
                                           : "read the adapter: " + win32::errorMessage(error)});
      return;
    }
    asio::post(io, [this] { drain(); });
  }

  asio::io_context& io;
  Wintun api;
  WINTUN_ADAPTER_HANDLE adapter = nullptr;
  WINTUN_SESSION_HANDLE session = nullptr;
  asio::windows::object_handle readable;
  Receive receive;
  Lost lost;
};

}  // namespace

Outcome<std::unique_ptr<TunDevice>> TunDevice::open(asio::io_context& io, const std::string& name,
                                                    std::uint32_t mtu) {
  auto api = loadWintun();
  if (!api) return std::unexpected(api.error());
  auto device = std::make_unique<WintunDevice>(io, *api);
  if (auto created = device->create(name, mtu); !created) return std::unexpected(created.error());
  return std::unique_ptr<TunDevice>(std::move(device));
}

}  // namespace tessaril::forwarder
