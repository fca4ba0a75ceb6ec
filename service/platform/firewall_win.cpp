/*
 * Turns the kill switch's filter list into Windows Filtering Platform objects and swaps whole sets
 * inside a transaction. openFilterSession checks that the library's functions were found, opens a
 * dynamic engine session and hands its handle to a WfpSession. Each replace wraps the entries one
 * by one in a PlatformFilter, adds them and collects the ids the platform assigns, because the
 * next replace deletes by those ids. The session's own record changes only after a successful
 * commit, so it keeps describing the filters in force.
 */
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/platform/win32.h"
#include "firewall.h"

// These need windows.h (from win32.h) before them.
#include <fwpmu.h>
#include <rpcdce.h>

namespace tessaril::platform {

namespace {

// Values of the platform's headers that not every SDK declares.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
constexpr GUID kLayerConnectV4{
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerConnectV6{
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerReceiveV4{
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerReceiveV6{
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionFlags{
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionLocalInterface{
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionProtocol{
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
// The local port; for ICMP the platform puts the message type there.
constexpr GUID kConditionLocalPort{
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionRemotePort{
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionRemoteAddress{
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
// The kill switch's own sublayer.
constexpr GUID kSublayer{
    0x0f3def6c, 0xe0ec, 0x4eff, {0xbb, 0x9b, 0x6b, 0x9d, 0x2d, 0x5c, 0x35, 0xc9}};

// The functions of FWPUCLNT.DLL used here, from System32 (see win32::systemFunction).
struct Wfp {
  template <class F>
  static F function(const char* name) {
    return win32::systemFunction<F>(L"fwpuclnt.dll", name);
  }
  // decltype takes just the signature from the header and never evaluates the name, so these
  // members create no load-time import of the DLL; the address comes from the lookup by name.
  decltype(&FwpmEngineOpen0) engineOpen = function<decltype(&FwpmEngineOpen0)>("FwpmEngineOpen0");
  decltype(&FwpmEngineClose0) engineClose =
      function<decltype(&FwpmEngineClose0)>("FwpmEngineClose0");
  decltype(&FwpmTransactionBegin0) begin =
      function<decltype(&FwpmTransactionBegin0)>("FwpmTransactionBegin0");
  decltype(&FwpmTransactionCommit0) commit =
      function<decltype(&FwpmTransactionCommit0)>("FwpmTransactionCommit0");
  decltype(&FwpmTransactionAbort0) abort =
      function<decltype(&FwpmTransactionAbort0)>("FwpmTransactionAbort0");
  decltype(&FwpmSubLayerAdd0) subLayerAdd =
      function<decltype(&FwpmSubLayerAdd0)>("FwpmSubLayerAdd0");
  decltype(&FwpmFilterAdd0) filterAdd = function<decltype(&FwpmFilterAdd0)>("FwpmFilterAdd0");
  decltype(&FwpmFilterDeleteById0) filterDelete =
      function<decltype(&FwpmFilterDeleteById0)>("FwpmFilterDeleteById0");

  // One null pointer is enough to refuse a session. openFilterSession asks before its first call,
  // which is why the code below calls through the pointers without testing them.
  bool complete() const {
    return engineOpen && engineClose && begin && commit && abort && subLayerAdd && filterAdd &&
           filterDelete;
  }
};

// The lookups run once, on the first call; initialization of a local static is thread-safe.
const Wfp& wfp() {
  static const Wfp functions;
  return functions;
}

// The Fwpm functions return their error code rather than setting the thread's last error, so the
// code is passed in here.
Error callFailed(const char* call, DWORD code) {
  return Error(std::string(call) + ": " + win32::errorMessage(code));
}

const GUID& layerKey(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::connectV4:
      return kLayerConnectV4;
    case FilterLayer::connectV6:
      return kLayerConnectV6;
    case FilterLayer::receiveV4:
      return kLayerReceiveV4;
    case FilterLayer::receiveV6:
      return kLayerReceiveV6;
  }
  return kLayerConnectV4;
}

// One filter in the platform's form, with the values its conditions point to.
class PlatformFilter {
 public:
  // The finished structure holds raw pointers into this object's name, conditions, luids and
  // addresses, so the object must stay alive until FwpmFilterAdd0 has returned.
  explicit PlatformFilter(const FirewallFilter& f) : name(win32::wide(f.name)) {
    conditions.reserve(f.conditions.size());
    for (const auto& c : f.conditions) {
      FWPM_FILTER_CONDITION0 condition{};
      condition.matchType = FWP_MATCH_EQUAL;
      auto& value = condition.conditionValue;
      switch (c.field) {
        case FilterField::flags:
          condition.fieldKey = kConditionFlags;
          // Other flags may be set as well: a value of 0x1 also matches a flags word of 0x5, which
          // a test for equality would reject.
          condition.matchType = FWP_MATCH_FLAGS_ALL_SET;
          value.type = FWP_UINT32;
          value.uint32 = static_cast<UINT32>(c.value);
          break;
        case FilterField::localInterface:
          condition.fieldKey = kConditionLocalInterface;
          value.type = FWP_UINT64;
          // The platform's value union holds 64-bit numbers by pointer, unlike the smaller ones,
          // so the LUID needs storage that outlasts this loop.
          value.uint64 = &luids.emplace_back(c.value);
          break;
        case FilterField::protocol:
          condition.fieldKey = kConditionProtocol;
          value.type = FWP_UINT8;
          value.uint8 = static_cast<UINT8>(c.value);
          break;
        case FilterField::localPort:
        case FilterField::icmpType:
          // An ICMP type of 135 becomes the same condition as local port 135; only a protocol
          // condition in the same filter tells them apart.
          condition.fieldKey = kConditionLocalPort;
          value.type = FWP_UINT16;
          value.uint16 = static_cast<UINT16>(c.value);
          break;
        case FilterField::remotePort:
          condition.fieldKey = kConditionRemotePort;
          value.type = FWP_UINT16;
          value.uint16 = static_cast<UINT16>(c.value);
          break;
        case FilterField::remoteAddress:
          condition.fieldKey = kConditionRemoteAddress;
          value.type = FWP_V4_ADDR_MASK;
          value.v4AddrMask =
              &addresses.emplace_back(FWP_V4_ADDR_AND_MASK{static_cast<UINT32>(c.value), c.mask});
          break;
      }
      conditions.push_back(condition);
    }
    filter.displayData.name = name.data();
    filter.layerKey = layerKey(f.layer);
    filter.subLayerKey = kSublayer;
    // Given as FWP_UINT8, the weight is a range index from 0 to 15, so f.weight must not exceed
    // 15.
    filter.weight.type = FWP_UINT8;
    filter.weight.uint8 = f.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    // A filter without conditions matches all traffic on its layer.
    filter.filterCondition = conditions.empty() ? nullptr : conditions.data();
    filter.action.type = f.action == FilterAction::permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
  }
  // A copy's structure would still point into the source object's strings and lists.
  PlatformFilter(const PlatformFilter&) = delete;
  PlatformFilter& operator=(const PlatformFilter&) = delete;

  const FWPM_FILTER0* get() const { return &filter; }

 private:
  std::wstring name;
  // Lists whose elements never move once pointed to: reserved in full or node-based.
  std::vector<FWPM_FILTER_CONDITION0> conditions;
  std::deque<UINT64> luids;
  std::deque<FWP_V4_ADDR_AND_MASK> addresses;
  FWPM_FILTER0 filter{};
};

// Owns the engine handle and remembers what was last committed. Nothing here locks, so calls to
// replace on one session must not overlap.
class WfpSession final : public FilterSession {
 public:
  explicit WfpSession(HANDLE handle) : engine(handle) {}
  ~WfpSession() override { wfp().engineClose(engine); }

  Result<void> replace(const std::vector<FirewallFilter>& filters) override {
    const auto& api = wfp();
    if (DWORD rc = api.begin(engine, 0); rc != ERROR_SUCCESS) {
      return std::unexpected(callFailed("FwpmTransactionBegin0", rc));
    }
    auto added = addAll(filters);
    if (!added) {
      // Undoes the sublayer and the filters added so far; ids was not touched and still names the
      // former set.
      api.abort(engine);
      return std::unexpected(added.error());
    }
    if (DWORD rc = api.commit(engine); rc != ERROR_SUCCESS) {
      api.abort(engine);
      return std::unexpected(callFailed("FwpmTransactionCommit0", rc));
    }
    // Set only after the commit: if addAll set these itself, an abort would leave them naming a
    // sublayer and filters that the platform had discarded.
    sublayerAdded = true;
    ids = std::move(*added);
    return {};
  }

 private:
  // Inside the transaction: the sublayer once, the new filters, then the former ones removed.
  Result<std::vector<UINT64>> addAll(const std::vector<FirewallFilter>& filters) {
    const auto& api = wfp();
    // The sublayer comes first because the filters refer to it by key. Adding the same key again
    // would fail, so later calls skip this; after an aborted first attempt the flag is still false
    // and it is added anew.
    if (!sublayerAdded) {
      std::wstring name = L"Tessaril kill switch";
      FWPM_SUBLAYER0 sublayer{};
      sublayer.subLayerKey = kSublayer;
      sublayer.displayData.name = name.data();
      // The highest 16-bit weight, which places this sublayer ahead of those with lower weights.
      sublayer.weight = 0xffff;
      if (DWORD rc = api.subLayerAdd(engine, &sublayer, nullptr); rc != ERROR_SUCCESS) {
        return std::unexpected(callFailed("FwpmSubLayerAdd0", rc));
      }
    }
    std::vector<UINT64> added;
    for (const auto& f : filters) {
      const PlatformFilter platformFilter(f);
      UINT64 id = 0;
      if (DWORD rc = api.filterAdd(engine, platformFilter.get(), nullptr, &id);
          rc != ERROR_SUCCESS) {
        return std::unexpected(callFailed("FwpmFilterAdd0", rc));
      }
      added.push_back(id);
    }
    // If the first call installed 3 filters and this one brings 4, the 4 are added, the 3 old ids
    // are deleted and the 4 new ids are returned. On the first call ids is empty and nothing is
    // deleted; an empty new list leaves no filters.
    for (const UINT64 id : ids) {
      if (DWORD rc = api.filterDelete(engine, id); rc != ERROR_SUCCESS) {
        return std::unexpected(callFailed("FwpmFilterDeleteById0", rc));
      }
    }
    return added;
  }

  HANDLE engine;
  bool sublayerAdded = false;
  std::vector<UINT64> ids;  // the filters in force
};

}  // namespace

Result<std::unique_ptr<FilterSession>> openFilterSession() {
  const auto& api = wfp();
  if (!api.complete()) return fail("the filtering platform's library is missing here");
  std::wstring name = L"Tessaril VPN";
  FWPM_SESSION0 session{};
  session.displayData.name = name.data();
  session.flags = kSessionFlagDynamic;
  HANDLE engine = nullptr;
  // Under Wine this fails (RPC_S_CANNOT_SUPPORT), and several of the other functions there end
  // the process: nothing else is called without an engine.
  if (DWORD rc = api.engineOpen(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
      rc != ERROR_SUCCESS) {
    return std::unexpected(callFailed("open the filtering engine", rc));
  }
  // From here on the session object owns the handle, and its destructor is what closes it.
  return std::make_unique<WfpSession>(engine);
}

}  // namespace tessaril::platform
