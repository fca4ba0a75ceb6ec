// Control client against a listener that never accepts: a POSIX backlog trick, so not in the
// Windows build.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSignalSpy>
#include <vector>

#include "services/service_ipc.h"
#include "test_support.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;
using namespace std::chrono_literals;

namespace {

TEST(ServiceIpcConnectTest, ConnectThatHangsGivesUpAtTheTimeOut) {
  // A listener with a full backlog that never accepts leaves further connects hanging.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ServiceIpcOptions options;
  options.port = ntohs(address.sin_port);
  options.connectTimeout = 200ms;
  options.reconnectUnit = 1h;
  ServiceIpc ipc(options);
  QSignalSpy scheduled(&ipc, &ServiceIpc::reconnectScheduled);
  EXPECT_FALSE(QCoro::waitFor(ipc.connect()));
  EXPECT_EQ(scheduled.size(), 1);
  ipc.dispose();
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
