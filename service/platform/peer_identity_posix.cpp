#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/peer_identity.h"

namespace tessaril::platform {

namespace {

constexpr int kListen = 0x0A;  // TCP_LISTEN in the kernel's tables

std::atomic<TcpTables> tcpTables{TcpTables::socketDiagnostics};

// One row of /proc/net/tcp or /proc/net/tcp6. Addresses are their bytes in network order.
struct TcpRow {
  std::vector<unsigned char> local;
  int localPort = 0;
  std::vector<unsigned char> remote;
  int remotePort = 0;
  int state = 0;
  unsigned uid = 0;
  unsigned long inode = 0;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "0100007F:5C1D": the kernel prints each 32-bit word of the address as a hexadecimal number in
// the machine's own byte order, so its bytes in memory are the address's bytes.
bool parseAddress(std::string_view text, std::vector<unsigned char>& address, int& port) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon % 8 != 0) return false;
  address.clear();
  for (std::size_t at = 0; at < colon; at += 8) {
    std::uint32_t word = 0;
    if (std::from_chars(text.data() + at, text.data() + at + 8, word, 16).ec != std::errc{}) {
      return false;
    }
    unsigned char bytes[4];
    std::memcpy(bytes, &word, 4);
    address.insert(address.end(), bytes, bytes + 4);
  }
  const auto portText = text.substr(colon + 1);
  return std::from_chars(portText.data(), portText.data() + portText.size(), port, 16).ec ==
         std::errc{};
}

std::vector<TcpRow> readTable(const char* path) {
  std::vector<TcpRow> rows;
  std::istringstream table(readFile(path));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    TcpRow row;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
          row.uid)) {
      continue;
    }
    std::string timeout;
    fields >> timeout >> row.inode;
    if (!parseAddress(local, row.local, row.localPort) ||
        !parseAddress(remote, row.remote, row.remotePort)) {
      continue;
    }
    row.state = std::stoi(state, nullptr, 16);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<TcpRow> allRows() {
  auto rows = readTable("/proc/net/tcp");
  auto six = readTable("/proc/net/tcp6");
  rows.insert(rows.end(), six.begin(), six.end());
  return rows;
}

std::vector<unsigned char> bytesOf(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = address.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// The kernel's socket diagnostics: an exact lookup of one connection goes straight to it, and a
// dump of listeners only walks the listening table, where reading /proc/net/tcp walks every socket
// table slot of the system (milliseconds on a large machine). Nothing when the interface is not
// there (then /proc is read instead).
class SockDiag {
 public:
  SockDiag()
      : fd(tcpTables == TcpTables::socketDiagnostics
               ? ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)
               : -1) {}
  ~SockDiag() {
    if (fd >= 0) ::close(fd);
  }
  SockDiag(const SockDiag&) = delete;
  SockDiag& operator=(const SockDiag&) = delete;

  // The socket whose own end is `from` and whose far end is `to`: no rows when there is none.
  std::optional<std::vector<TcpRow>> connection(const asio::ip::tcp::endpoint& from,
                                                const asio::ip::tcp::endpoint& to) {
    if (from.address().is_v4() != to.address().is_v4()) return std::vector<TcpRow>{};
    inet_diag_req_v2 req{};
    req.sdiag_family = from.address().is_v4() ? AF_INET : AF_INET6;
    req.idiag_states = ~0u;
    req.id.idiag_sport = htons(from.port());
    req.id.idiag_dport = htons(to.port());
    const auto src = bytesOf(from.address()), dst = bytesOf(to.address());
    std::memcpy(req.id.idiag_src, src.data(), src.size());
    std::memcpy(req.id.idiag_dst, dst.data(), dst.size());
    req.id.idiag_cookie[0] = req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return ask(req, false);
  }

  // Every listening TCP socket, IPv4 and IPv6.
  std::optional<std::vector<TcpRow>> listeners() {
    std::vector<TcpRow> rows;
    for (const int family : {AF_INET, AF_INET6}) {
      inet_diag_req_v2 req{};
      req.sdiag_family = static_cast<std::uint8_t>(family);
      req.idiag_states = 1u << kListen;
      auto some = ask(req, true);
      if (!some) return std::nullopt;
      rows.insert(rows.end(), some->begin(), some->end());
    }
    return rows;
  }

 private:
  std::optional<std::vector<TcpRow>> ask(inet_diag_req_v2 req, bool dump) {
    if (fd < 0) return std::nullopt;
    req.sdiag_protocol = IPPROTO_TCP;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.header.nlmsg_seq = ++sequence;
    message.body = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
      return std::nullopt;
    }
    std::vector<TcpRow> rows;
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      // The messages one after the other, each aligned to four bytes (the netlink macros do the
      // same with C casts).
      for (std::size_t at = 0; at + sizeof(nlmsghdr) <= static_cast<std::size_t>(n);) {
        nlmsghdr header;
        std::memcpy(&header, buffer + at, sizeof header);
        if (header.nlmsg_len < sizeof header ||
            at + header.nlmsg_len > static_cast<std::size_t>(n)) {
          break;
        }
        const char* data = buffer + at + NLMSG_HDRLEN;
        const std::size_t dataSize = header.nlmsg_len - NLMSG_HDRLEN;
        at += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_seq != sequence) continue;
        if (header.nlmsg_type == NLMSG_DONE) return rows;
        if (header.nlmsg_type == NLMSG_ERROR) {
          nlmsgerr error{};
          if (dataSize >= sizeof error) std::memcpy(&error, data, sizeof error);
          // No such connection is an answer; anything else means the interface cannot help.
          if (error.error == -ENOENT) return rows;
          return std::nullopt;
        }
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || dataSize < sizeof(inet_diag_msg)) continue;
        inet_diag_msg found;
        std::memcpy(&found, data, sizeof found);
        rows.push_back(rowOf(found));
        if (!dump) return rows;
      }
    }
  }

  static TcpRow rowOf(const inet_diag_msg& m) {
    const std::size_t length = m.idiag_family == AF_INET ? 4 : 16;
    TcpRow row;
    const auto* src = reinterpret_cast<const unsigned char*>(m.id.idiag_src);
    const auto* dst = reinterpret_cast<const unsigned char*>(m.id.idiag_dst);
    row.local.assign(src, src + length);
    row.localPort = ntohs(m.id.idiag_sport);
    row.remote.assign(dst, dst + length);
    row.remotePort = ntohs(m.id.idiag_dport);
    row.state = m.idiag_state;
    row.uid = m.idiag_uid;
    row.inode = m.idiag_inode;
    return row;
  }

  int fd;
  std::uint32_t sequence = 0;
};

// Calls `visit` with each socket inode the process holds open until it returns true; says whether
// it did.
template <class Visit>
bool anySocketOf(int pid, Visit visit) {
  const auto dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(dir.c_str());
  if (!fds) return false;
  bool stopped = false;
  while (const dirent* entry = ::readdir(fds)) {
    char target[64];
    const auto n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<std::size_t>(n));
    if (!link.starts_with("socket:[") || !link.ends_with("]")) continue;
    unsigned long inode = 0;
    link = link.substr(8, link.size() - 9);
    if (std::from_chars(link.data(), link.data() + link.size(), inode).ec == std::errc{} &&
        visit(inode)) {
      stopped = true;
      break;
    }
  }
  ::closedir(fds);
  return stopped;
}

// The socket inodes a process holds open.
std::set<unsigned long> socketsOf(int pid) {
  std::set<unsigned long> inodes;
  anySocketOf(pid, [&](unsigned long inode) {
    inodes.insert(inode);
    return false;
  });
  return inodes;
}

// The first process found holding the socket. A socket's row names the user who made it, so that
// user's processes are searched first; the rest only when none of them holds it (a process that
// changed its user since, or one the system shows as root's).
int holderOf(unsigned long inode, unsigned uid) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  std::vector<int> same, others;
  while (const dirent* entry = ::readdir(proc)) {
    int pid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc{} ||
        pid <= 0) {
      continue;
    }
    struct stat info {};
    const bool ownedByUser =
        ::fstatat(::dirfd(proc), entry->d_name, &info, 0) == 0 && info.st_uid == uid;
    (ownedByUser ? same : others).push_back(pid);
  }
  ::closedir(proc);
  for (const auto* pids : {&same, &others}) {
    for (int pid : *pids) {
      if (anySocketOf(pid, [&](unsigned long held) { return held == inode; })) return pid;
    }
  }
  return 0;
}

bool takesLoopbackV4(const std::vector<unsigned char>& address) {
  static const std::vector<unsigned char> kLoopback{127, 0, 0, 1}, kAny{0, 0, 0, 0};
  // The IPv6 wildcard takes IPv4 connections too, unless the socket is IPv6 only (which the table
  // does not show: counted as a holder all the same), and so does the mapped loopback.
  static const std::vector<unsigned char> kAny6(16, 0);
  static const std::vector<unsigned char> kMapped{0, 0, 0,    0,    0,   0, 0, 0,
                                                  0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return address == kLoopback || address == kAny || address == kAny6 || address == kMapped;
}

class ProcPeerIdentity : public PeerIdentity {
 public:
  Result<Peer> identify(const asio::ip::tcp::endpoint& local,
                        const asio::ip::tcp::endpoint& remote) override {
    const auto ours = bytesOf(local.address());
    const auto theirs = bytesOf(remote.address());
    // The far end's own socket: its end is our remote, its far end our local.
    auto rows = SockDiag().connection(remote, local);
    if (!rows) rows = allRows();
    for (const auto& row : *rows) {
      if (row.localPort != remote.port() || row.remotePort != local.port() || row.local != theirs ||
          row.remote != ours) {
        continue;
      }
      const int pid = row.inode == 0 ? 0 : holderOf(row.inode, row.uid);
      if (pid == 0)
        return fail("no process holds the connection from port " + std::to_string(remote.port()));
      Peer peer;
      peer.pid = pid;
      peer.user = std::to_string(row.uid);
      const auto session = ::getsid(pid);
      peer.session = session > 0 ? static_cast<std::uint32_t>(session) : 0;
      peer.admin = row.uid == 0;
      return peer;
    }
    return fail("no connection from port " + std::to_string(remote.port()) +
                " in the system's table");
  }
};

}  // namespace

std::shared_ptr<PeerIdentity> systemPeerIdentity() {
  static const auto identity = std::make_shared<ProcPeerIdentity>();
  return identity;
}

bool atConsole(const std::string& user, std::uint32_t /*session*/) {
  return user == "0" || user == std::to_string(::getuid());
}

void readTcpTablesFrom(TcpTables tables) {
  tcpTables = tables;
}

Result<PortHolder> loopbackPortHolder(int port, int pid) {
  std::vector<unsigned long> listeners;
  auto rows = SockDiag().listeners();
  if (!rows) rows = allRows();
  for (const auto& row : *rows) {
    if (row.state == kListen && row.localPort == port && takesLoopbackV4(row.local)) {
      listeners.push_back(row.inode);
    }
  }
  if (listeners.empty()) return PortHolder::nobody;
  const auto held = pid > 0 ? socketsOf(pid) : std::set<unsigned long>{};
  const bool allOurs =
      std::ranges::all_of(listeners, [&](unsigned long inode) { return held.contains(inode); });
  return allOurs ? PortHolder::process : PortHolder::other;
}

}  // namespace tessaril::platform
