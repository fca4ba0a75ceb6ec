#pragma once

// Who runs the process at the far end of a loopback connection, and who listens on a port.

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"

namespace tessaril::platform {

// Who runs the process at the far end of a loopback connection.
struct Peer {
  int pid = 0;
  // The account: its SID as text on Windows ("S-1-5-21-…"), the decimal user id elsewhere.
  std::string user;
  // The Windows logon session (0 is the services' own); the process's session id elsewhere.
  std::uint32_t session = 0;
  // Runs in a user's logon session rather than among the services (always true off Windows).
  bool interactive = true;
  // An elevated administrator or the system account itself; root elsewhere.
  bool admin = false;
  // Windows: the process runs below medium integrity (a browser's sandbox, say), or in an app
  // container. Never set elsewhere.
  bool lowIntegrity = false;
  bool appContainer = false;
  // The system named no process for the connection, and it was taken as this process's own
  // account; only where the system never names owners (Wine, which runs every process of a
  // prefix as one user). Never set on Windows itself.
  bool assumed = false;
};

// Identifies the caller of a loopback TCP connection this process accepted, from the system's
// table of TCP connections: the row whose ports are the swapped ports of ours names the process
// at the other end, and that process's account follows. A seam, so the control server's rules
// can be tested against callers of every kind.
class PeerIdentity {
 public:
  virtual ~PeerIdentity() = default;
  // `local` and `remote` as this side of the connection sees them.
  virtual Result<Peer> identify(const asio::ip::tcp::endpoint& local,
                                const asio::ip::tcp::endpoint& remote) = 0;
};

std::shared_ptr<PeerIdentity> systemPeerIdentity();

// Whether `user` in logon session `session` is the user at the machine's console now: on Windows
// the session attached to the physical console (fast user switching moves it); elsewhere, where
// the service runs in a simulated world, the service's own user and root, whatever the session.
bool atConsole(const std::string& user, std::uint32_t session);

// Who holds the listening sockets that take connections to 127.0.0.1:<port> (bound to that
// address, to the IPv4 wildcard, or to the IPv6 wildcard that takes IPv4 too).
enum class PortHolder {
  nobody,   // no listener
  process,  // every listener belongs to the process asked about
  other,    // at least one belongs to another process
  unknown,  // there are listeners, but the system names no owner (Wine); never on Windows itself
};

Result<PortHolder> loopbackPortHolder(int port, int pid);

#ifndef _WIN32
// Where the POSIX half reads the system's TCP tables: the kernel's socket diagnostics, or
// /proc/net/tcp and tcp6, which it falls back to when the diagnostics are not there. Tests choose,
// to cover both.
enum class TcpTables { socketDiagnostics, procFiles };
void readTcpTablesFrom(TcpTables tables);
#endif

}  // namespace tessaril::platform
