#include "common/platform/win32.h"
#include "network.h"
// These need the headers above.
#include <netioapi.h>
#include <ws2tcpip.h>

#include <limits>

namespace tessaril::platform {

namespace {

Error ipHelperError(const char* call, DWORD code) {
  return Error(std::string(call) + ": " + win32::errorMessage(code));
}

struct TableFree {
  void operator()(MIB_IPFORWARD_TABLE2* table) const { FreeMibTable(table); }
};

}  // namespace

Result<std::string> defaultGateway(std::string_view skipAdapter) {
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  if (DWORD rc = GetIpForwardTable2(AF_INET, &raw); rc != NO_ERROR) {
    return std::unexpected(ipHelperError("GetIpForwardTable2", rc));
  }
  std::unique_ptr<MIB_IPFORWARD_TABLE2, TableFree> table(raw);
  NET_LUID skip{};
  const bool skipKnown =
      ConvertInterfaceAliasToLuid(win32::wide(skipAdapter).c_str(), &skip) == NO_ERROR;

  std::string best;
  ULONGLONG bestMetric = std::numeric_limits<ULONGLONG>::max();
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    const IN_ADDR hop = row.NextHop.Ipv4.sin_addr;
    if (hop.S_un.S_addr == 0) continue;  // on-link: no gateway to name
    if (skipKnown && row.InterfaceLuid.Value == skip.Value) continue;
    MIB_IPINTERFACE_ROW link;
    InitializeIpInterfaceEntry(&link);
    link.Family = AF_INET;
    link.InterfaceLuid = row.InterfaceLuid;
    // Windows ranks routes by the sum of both metrics; an interface it cannot describe ranks
    // by the route's own.
    const ULONGLONG metric =
        row.Metric + (GetIpInterfaceEntry(&link) == NO_ERROR ? link.Metric : 0);
    if (metric >= bestMetric) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &hop, text, sizeof text) == nullptr) continue;
    best = text;
    bestMetric = metric;
  }
  return best;
}

struct NetworkChangeWatch::Impl {
  std::function<void()> changed;
  HANDLE routes = nullptr;
  HANDLE interfaces = nullptr;

  static void CALLBACK onRoute(void* context, MIB_IPFORWARD_ROW2*, MIB_NOTIFICATION_TYPE) {
    static_cast<Impl*>(context)->changed();
  }
  static void CALLBACK onInterface(void* context, MIB_IPINTERFACE_ROW*, MIB_NOTIFICATION_TYPE) {
    static_cast<Impl*>(context)->changed();
  }
};

NetworkChangeWatch::NetworkChangeWatch(std::function<void()> changed)
    : impl(std::make_unique<Impl>()) {
  impl->changed = std::move(changed);
  if (DWORD rc = NotifyRouteChange2(AF_INET, &Impl::onRoute, impl.get(), FALSE, &impl->routes);
      rc != NO_ERROR) {
    impl->routes = nullptr;
    registered = std::unexpected(ipHelperError("NotifyRouteChange2", rc));
  }
  if (DWORD rc = NotifyIpInterfaceChange(AF_INET, &Impl::onInterface, impl.get(), FALSE,
                                         &impl->interfaces);
      rc != NO_ERROR) {
    impl->interfaces = nullptr;
    if (registered) registered = std::unexpected(ipHelperError("NotifyIpInterfaceChange", rc));
  }
}

NetworkChangeWatch::~NetworkChangeWatch() {
  // Returns once no callback runs any more, so `changed` may go after it.
  if (impl->routes != nullptr) CancelMibChangeNotify2(impl->routes);
  if (impl->interfaces != nullptr) CancelMibChangeNotify2(impl->interfaces);
}

}  // namespace tessaril::platform
