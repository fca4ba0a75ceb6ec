/*
 * Asks the Windows IP Helper for interface identifiers, traffic counters, the IPv4 gateway and
 * change notices. Its functions are looked up at run time into one shared table, and each query
 * first tests the pointers it needs, so a system lacking one gets an error rather than a call
 * through null. The queries keep no state between calls. The change watch does: it hands the
 * system a raw pointer to its `Impl`, which has to outlive both registrations.
 */
#include "network.h"

// The IP Helper's newer tables are declared only when ws2ipdef.h (from ws2tcpip.h) comes first.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <limits>

#include "common/platform/win32.h"

namespace tessaril::platform {

namespace {

// These functions return their error code instead of setting the thread's last error, so the code
// is passed in.
Error ipHelperError(const char* call, DWORD code) {
  return Error(std::string(call) + ": " + win32::errorMessage(code));
}

// The IP Helper functions used here, from System32 (see win32::iphlpapi).
struct IpHelper {
  // `decltype` ties each pointer to the SDK's own declaration, so a wrong signature cannot slip in
  // through a hand-written type.
  decltype(&GetIpForwardTable2) getIpForwardTable2 =
      win32::iphlpapi<decltype(&GetIpForwardTable2)>("GetIpForwardTable2");
  decltype(&FreeMibTable) freeMibTable = win32::iphlpapi<decltype(&FreeMibTable)>("FreeMibTable");
  decltype(&ConvertInterfaceAliasToLuid) aliasToLuid =
      win32::iphlpapi<decltype(&ConvertInterfaceAliasToLuid)>("ConvertInterfaceAliasToLuid");
  decltype(&ConvertInterfaceIndexToLuid) indexToLuid =
      win32::iphlpapi<decltype(&ConvertInterfaceIndexToLuid)>("ConvertInterfaceIndexToLuid");
  decltype(&GetIfEntry2) getIfEntry2 = win32::iphlpapi<decltype(&GetIfEntry2)>("GetIfEntry2");
  decltype(&InitializeIpInterfaceEntry) initializeIpInterfaceEntry =
      win32::iphlpapi<decltype(&InitializeIpInterfaceEntry)>("InitializeIpInterfaceEntry");
  decltype(&GetIpInterfaceEntry) getIpInterfaceEntry =
      win32::iphlpapi<decltype(&GetIpInterfaceEntry)>("GetIpInterfaceEntry");
  decltype(&NotifyRouteChange2) notifyRouteChange2 =
      win32::iphlpapi<decltype(&NotifyRouteChange2)>("NotifyRouteChange2");
  decltype(&NotifyIpInterfaceChange) notifyIpInterfaceChange =
      win32::iphlpapi<decltype(&NotifyIpInterfaceChange)>("NotifyIpInterfaceChange");
  decltype(&CancelMibChangeNotify2) cancelMibChangeNotify2 =
      win32::iphlpapi<decltype(&CancelMibChangeNotify2)>("CancelMibChangeNotify2");
};

// The lookups run once, on the first call; initialization of a local static is thread-safe, so
// callers need no lock.
const IpHelper& ipHelper() {
  static const IpHelper functions;
  return functions;
}

}  // namespace

Result<std::uint64_t> interfaceLuid(std::uint32_t ifIndex) {
  const auto& api = ipHelper();
  if (!api.indexToLuid) return fail("the IP Helper API has no interface LUIDs here");
  NET_LUID luid{};
  if (DWORD rc = api.indexToLuid(ifIndex, &luid); rc != NO_ERROR) {
    return std::unexpected(ipHelperError("ConvertInterfaceIndexToLuid", rc));
  }
  return luid.Value;
}

Result<InterfaceCounters> interfaceCounters(std::uint32_t ifIndex) {
  const auto& api = ipHelper();
  if (!api.getIfEntry2) return fail("the IP Helper API has no interface counters here");
  MIB_IF_ROW2 row{};
  // The zeroed row leaves InterfaceLuid at 0, which makes GetIfEntry2 search by index.
  row.InterfaceIndex = ifIndex;
  if (DWORD rc = api.getIfEntry2(&row); rc != NO_ERROR) {
    return std::unexpected(ipHelperError("GetIfEntry2", rc));
  }
  return InterfaceCounters{.received = row.InOctets, .sent = row.OutOctets};
}

Result<std::string> defaultGateway(std::string_view skipAdapter) {
  const auto& api = ipHelper();
  if (!api.getIpForwardTable2 || !api.freeMibTable) {
    return fail("the IP Helper API has no route table here");
  }
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  if (DWORD rc = api.getIpForwardTable2(AF_INET, &raw); rc != NO_ERROR) {
    return std::unexpected(ipHelperError("GetIpForwardTable2", rc));
  }
  // The system allocates the table, so FreeMibTable must release it, on every way out; that is why
  // its pointer is checked before the table is requested.
  std::unique_ptr<MIB_IPFORWARD_TABLE2, decltype(api.freeMibTable)> table(raw, api.freeMibTable);
  NET_LUID skip{};
  // When the name matches no adapter, for instance because it does not exist at the moment, no
  // route is skipped.
  const bool skipKnown =
      api.aliasToLuid && api.aliasToLuid(win32::wide(skipAdapter).c_str(), &skip) == NO_ERROR;

  std::string best;
  ULONGLONG bestMetric = std::numeric_limits<ULONGLONG>::max();
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0) continue;
    const IN_ADDR hop = row.NextHop.Ipv4.sin_addr;
    if (hop.S_un.S_addr == 0) continue;  // on-link: no gateway to name
    if (skipKnown && row.InterfaceLuid.Value == skip.Value) continue;
    // Windows ranks routes by the sum of both metrics; an interface it cannot describe ranks
    // by the route's own.
    ULONGLONG metric = row.Metric;
    if (api.initializeIpInterfaceEntry && api.getIpInterfaceEntry) {
      MIB_IPINTERFACE_ROW link;
      // Required before GetIpInterfaceEntry: it sets the members to their unspecified values.
      // Family and LUID then select the interface.
      api.initializeIpInterfaceEntry(&link);
      link.Family = AF_INET;
      link.InterfaceLuid = row.InterfaceLuid;
      // Route metric 0 on an interface of metric 25 gives 25 and beats 10 + 20 = 30. The 64-bit
      // sum of two 32-bit metrics cannot overflow.
      if (api.getIpInterfaceEntry(&link) == NO_ERROR) metric += link.Metric;
    }
    // On a tie the row met first stays.
    if (metric >= bestMetric) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &hop, text, sizeof text) == nullptr) continue;
    // Address and metric change together, only after the conversion succeeded, so a failed one
    // leaves the previous best intact.
    best = text;
    bestMetric = metric;
  }
  return best;
}

// The system holds this object's address as the callback context; living on the heap, it never
// moves.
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
  // Set before registering, because a callback may arrive on another thread as soon as a
  // registration succeeds.
  impl->changed = std::move(changed);
  const auto& api = ipHelper();
  if (!api.notifyRouteChange2 || !api.notifyIpInterfaceChange || !api.cancelMibChangeNotify2) {
    registered = fail("the IP Helper API sends no word of changes here");
    return;
  }
  // FALSE asks for no initial notification, so `changed` first runs on a real change.
  if (DWORD rc = api.notifyRouteChange2(AF_INET, &Impl::onRoute, impl.get(), FALSE, &impl->routes);
      rc != NO_ERROR) {
    impl->routes = nullptr;
    registered = std::unexpected(ipHelperError("NotifyRouteChange2", rc));
  }
  // Tried even if the route registration failed: one source of notices may work while `started()`
  // reports an error.
  if (DWORD rc = api.notifyIpInterfaceChange(AF_INET, &Impl::onInterface, impl.get(), FALSE,
                                             &impl->interfaces);
      rc != NO_ERROR) {
    impl->interfaces = nullptr;
    // Keeps the first error when both registrations fail.
    if (registered) registered = std::unexpected(ipHelperError("NotifyIpInterfaceChange", rc));
  }
}

// Must not run from inside `changed`: cancelling waits for the running callback, which would then
// wait for itself.
NetworkChangeWatch::~NetworkChangeWatch() {
  // Returns once no callback runs any more, so `changed` may go after it.
  const auto& api = ipHelper();
  // A null handle means nothing was registered, which also covers the constructor's early return,
  // where the cancel function itself may be missing.
  if (impl->routes != nullptr) api.cancelMibChangeNotify2(impl->routes);
  if (impl->interfaces != nullptr) api.cancelMibChangeNotify2(impl->interfaces);
}

}  // namespace tessaril::platform
