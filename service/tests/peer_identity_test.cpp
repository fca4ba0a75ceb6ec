// The POSIX half of the peer identity seam against the real /proc tables: connections from this
// process and from a child running as another user, and listeners of this and other processes.
#include "platform/peer_identity.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>

namespace tessaril::platform {
namespace {

using asio::ip::tcp;

const tcp::endpoint kAnyLoopbackPort{asio::ip::address_v4::loopback(), 0};

// A child process that connects to `port` as `uid` (when given) and waits until told to go.
class ChildClient {
 public:
  ChildClient(unsigned short port, uid_t uid) {
    int toChild[2];
    EXPECT_EQ(::pipe(toChild), 0);
    childPid = ::fork();
    if (childPid == 0) {
      ::close(toChild[1]);
      if (uid != ::getuid() && ::setuid(uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(3);
      char go;
      (void)!::read(toChild[0], &go, 1);
      ::_exit(0);
    }
    ::close(toChild[0]);
    releaseFd = toChild[1];
  }
  ~ChildClient() {
    ::close(releaseFd);
    int status = 0;
    ::waitpid(childPid, &status, 0);
  }
  int pid() const { return childPid; }

 private:
  int childPid = -1;
  int releaseFd = -1;
};

// Each test runs over both sources of the TCP tables: the kernel's socket diagnostics and the
// /proc files they fall back to.
class PeerIdentityPosix : public testing::TestWithParam<TcpTables> {
 protected:
  void SetUp() override { readTcpTablesFrom(GetParam()); }
  void TearDown() override { readTcpTablesFrom(TcpTables::socketDiagnostics); }
};

INSTANTIATE_TEST_SUITE_P(Tables, PeerIdentityPosix,
                         testing::Values(TcpTables::socketDiagnostics, TcpTables::procFiles),
                         [](const auto& tables) {
                           return tables.param == TcpTables::procFiles ? "ProcFiles"
                                                                       : "SocketDiagnostics";
                         });

TEST_P(PeerIdentityPosix, NamesTheProcessAndUserAtTheOtherEnd) {
  asio::io_context io;
  tcp::acceptor listener(io, kAnyLoopbackPort);
  const auto port = listener.local_endpoint().port();
  auto identify = [&](tcp::socket& accepted) {
    return systemPeerIdentity()->identify(accepted.local_endpoint(), accepted.remote_endpoint());
  };

  tcp::socket own(io);
  own.connect(listener.local_endpoint());
  tcp::socket accepted = listener.accept();
  auto self = identify(accepted);
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->pid, ::getpid());
  EXPECT_EQ(self->user, std::to_string(::getuid()));
  EXPECT_EQ(self->admin, ::getuid() == 0);
  EXPECT_TRUE(self->interactive);
  EXPECT_FALSE(self->assumed);

  // Another user's program: only root can start one here, which is how the tests run.
  if (::getuid() == 0) {
    constexpr uid_t kNobody = 65534;
    ChildClient child(port, kNobody);
    tcp::socket fromChild = listener.accept();
    auto other = identify(fromChild);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->pid, child.pid());
    EXPECT_EQ(other->user, std::to_string(kNobody));
    EXPECT_FALSE(other->admin);
  }

  // A connection the table does not hold.
  auto gone = systemPeerIdentity()->identify(accepted.local_endpoint(),
                                             {asio::ip::address_v4::loopback(), 1});
  EXPECT_FALSE(gone);
}

TEST_P(PeerIdentityPosix, TellsWhoHoldsALoopbackPort) {
  asio::io_context io;
  tcp::acceptor v4(io, kAnyLoopbackPort);
  const int port = v4.local_endpoint().port();
  EXPECT_EQ(loopbackPortHolder(port, ::getpid()), PortHolder::process);
  EXPECT_EQ(loopbackPortHolder(port, 0), PortHolder::other);
  EXPECT_EQ(loopbackPortHolder(port, 1), PortHolder::other);
  v4.close();
  EXPECT_EQ(loopbackPortHolder(port, ::getpid()), PortHolder::nobody);

  // The IPv6 wildcard takes IPv4 connections too.
  tcp::acceptor v6(io);
  asio::error_code ec;
  v6.open(tcp::v6(), ec);
  if (ec) GTEST_SKIP() << "no IPv6: " << ec.message();
  v6.set_option(asio::ip::v6_only(false), ec);
  v6.bind({asio::ip::address_v6::any(), static_cast<unsigned short>(port)}, ec);
  if (ec) GTEST_SKIP() << "port taken meanwhile: " << ec.message();
  v6.listen();
  EXPECT_EQ(loopbackPortHolder(port, ::getpid()), PortHolder::process);
  EXPECT_EQ(loopbackPortHolder(port, 1), PortHolder::other);
}

}  // namespace
}  // namespace tessaril::platform
