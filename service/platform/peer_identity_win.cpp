#include <algorithm>
#include <cstring>
#include <vector>

#include "common/platform/win32.h"
#include "platform/peer_identity.h"

namespace tessaril::platform {

namespace {

using win32::runningUnderWine;
using win32::tcpTable;

DWORD loopbackV4() {
  return htonl(INADDR_LOOPBACK);
}

class TokenPeerIdentity : public PeerIdentity {
 public:
  Result<Peer> identify(const asio::ip::tcp::endpoint& local,
                        const asio::ip::tcp::endpoint& remote) override {
    const auto loopback = asio::ip::address_v4::loopback();
    if (local.address() != loopback || remote.address() != loopback) {
      return fail("not a connection on 127.0.0.1");
    }
    // The caller's row: its local end is our remote one.
    auto origin = win32::loopbackConnectionOrigin(remote.port(), local.port());
    if (!origin) return std::unexpected(origin.error());
    if (origin->pid != 0) return processPeer(origin->pid, origin->created);
    // Wine's table names no owner for any socket, and Wine runs every process of a prefix as one
    // user: the caller is taken as that user. Windows itself always names the owner, and no
    // program there can make this process look like Wine.
    if (!runningUnderWine()) return fail("the system names no process for the connection");
    auto self = processPeer(GetCurrentProcessId(), 0);
    if (self) {
      self->pid = 0;
      self->assumed = true;
    }
    return self;
  }

 private:
  // `connectionMade`: when the connection's socket was made (FILETIME count; 0: not known).
  static Result<Peer> processPeer(DWORD pid, ULONGLONG connectionMade) {
    win32::Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return fail("open process " + std::to_string(pid), win32::lastError());
    // The socket's maker may have handed it on and ended, and its pid gone to a process of
    // another user: a process younger than the connection is not the one that made it.
    FILETIME created{}, exited{}, kernelTime{}, userTime{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernelTime, &userTime)) {
      return fail("read the start time of process " + std::to_string(pid), win32::lastError());
    }
    const ULONGLONG started = (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    if (connectionMade != 0 && started > connectionMade) {
      return fail("process " + std::to_string(pid) + " started after the connection was made");
    }
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &rawToken)) {
      return fail("open the token of process " + std::to_string(pid), win32::lastError());
    }
    win32::Handle token(rawToken);

    Peer peer;
    peer.pid = static_cast<int>(pid);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<char> user(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
      return fail("read the user of process " + std::to_string(pid), win32::lastError());
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    LPWSTR sidText = nullptr;
    if (!ConvertSidToStringSidW(sid, &sidText)) {
      return fail("read the user of process " + std::to_string(pid), win32::lastError());
    }
    peer.user = win32::utf8(sidText);
    LocalFree(sidText);

    DWORD session = 0;
    if (!GetTokenInformation(token.get(), TokenSessionId, &session, sizeof session, &size)) {
      return fail("read the session of process " + std::to_string(pid), win32::lastError());
    }
    peer.session = session;
    peer.interactive = session != 0;

    // Administrators count only with their elevated token: the filtered token of an
    // administrator who has not consented holds the group for denying only, and
    // CheckTokenMembership (on an identification copy of the token) does not count it.
    BOOL member = FALSE;
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD adminsSize = sizeof admins;
    HANDLE rawCopy = nullptr;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &adminsSize) &&
        DuplicateToken(token.get(), SecurityIdentification, &rawCopy)) {
      win32::Handle copy(rawCopy);
      if (!CheckTokenMembership(copy.get(), admins, &member)) member = FALSE;
    }
    peer.admin = member || IsWellKnownSid(sid, WinLocalSystemSid);

    // A sandboxed process: below medium integrity, or in an app container.
    size = 0;
    GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
    std::vector<char> label(size);
    if (size == 0 ||
        !GetTokenInformation(token.get(), TokenIntegrityLevel, label.data(), size, &size)) {
      return fail("read the integrity level of process " + std::to_string(pid), win32::lastError());
    }
    PSID level = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label.data())->Label.Sid;
    const UCHAR parts = *GetSidSubAuthorityCount(level);
    peer.lowIntegrity =
        parts == 0 || *GetSidSubAuthority(level, parts - 1u) < SECURITY_MANDATORY_MEDIUM_RID;
    DWORD container = 0;
    if (!GetTokenInformation(token.get(), TokenIsAppContainer, &container, sizeof container,
                             &size)) {
      return fail("read the app container of process " + std::to_string(pid), win32::lastError());
    }
    peer.appContainer = container != 0;
    return peer;
  }
};

// The IPv4 and IPv6 listeners that take connections to 127.0.0.1:<port>, by owner.
Result<std::vector<DWORD>> listenerOwners(int port) {
  std::vector<DWORD> owners;
  auto four = tcpTable(AF_INET, TCP_TABLE_OWNER_PID_LISTENER);
  if (!four) return std::unexpected(four.error());
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(four->data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
        (row.dwLocalAddr == loopbackV4() || row.dwLocalAddr == htonl(INADDR_ANY))) {
      owners.push_back(row.dwOwningPid);
    }
  }
  // A dual-stack socket on the IPv6 wildcard takes IPv4 connections as well.
  auto six = tcpTable(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER);
  if (!six) return owners;  // no IPv6 on this machine
  const auto* rows6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(six->data());
  static const UCHAR kAny[16] = {};
  static const UCHAR kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  for (DWORD i = 0; i < rows6->dwNumEntries; ++i) {
    const auto& row = rows6->table[i];
    if (ntohs(static_cast<u_short>(row.dwLocalPort)) == port &&
        (std::memcmp(row.ucLocalAddr, kAny, 16) == 0 ||
         std::memcmp(row.ucLocalAddr, kMapped, 16) == 0)) {
      owners.push_back(row.dwOwningPid);
    }
  }
  return owners;
}

}  // namespace

std::shared_ptr<PeerIdentity> systemPeerIdentity() {
  static const auto identity = std::make_shared<TokenPeerIdentity>();
  return identity;
}

bool atConsole(const std::string& /*user*/, std::uint32_t session) {
  const DWORD console = WTSGetActiveConsoleSessionId();
  return console != 0xFFFFFFFF && session == console;
}

Result<PortHolder> loopbackPortHolder(int port, int pid) {
  auto owners = listenerOwners(port);
  if (!owners) return std::unexpected(owners.error());
  if (owners->empty()) return PortHolder::nobody;
  if (std::ranges::any_of(*owners, [](DWORD owner) { return owner == 0; })) {
    // Process 0 is the idle process, which holds no sockets: on Windows itself such a row is not
    // ours, whatever it is.
    return runningUnderWine() ? PortHolder::unknown : PortHolder::other;
  }
  const bool allOurs = std::ranges::all_of(
      *owners, [pid](DWORD owner) { return pid > 0 && owner == static_cast<DWORD>(pid); });
  return allOurs ? PortHolder::process : PortHolder::other;
}

}  // namespace tessaril::platform
