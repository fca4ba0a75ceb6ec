#include "platform/qt/single_instance.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/desktop_session.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

using namespace tessaril::app::platform;
using tessaril::app::testing::waitUntil;

namespace {

// A later launch runs in a thread of its own: it waits for the first one's answer, which the
// first gives from this thread's event loop. Whether it handed over, once it has finished.
class LaterLaunch {
 public:
  explicit LaterLaunch(const QString& name)
      : _thread(QThread::create([this, name] {
          SingleInstance later(name);
          _handedOver = later.handOverOrListen();
        })) {
    _thread->start();
  }
  ~LaterLaunch() { _thread->wait(); }
  bool finished() const { return _thread->isFinished(); }
  bool handedOver() const { return _handedOver; }

 private:
  std::unique_ptr<QThread> _thread;
  std::atomic<bool> _handedOver = false;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  QString name() const {
#ifdef _WIN32
    return QStringLiteral("tessaril-test-") + QString::number(QCoreApplication::applicationPid());
#else
    return dir.filePath("instance");
#endif
  }
  QTemporaryDir dir;
};

TEST_F(SingleInstanceTest, LaterLaunchHandsOverAndTheFirstComesForward) {
  auto first = std::make_unique<SingleInstance>(name());
  QSignalSpy raised(first.get(), &SingleInstance::activationRequested);
  ASSERT_FALSE(first->handOverOrListen());
  ASSERT_TRUE(first->isListening());

  LaterLaunch later(name());
  ASSERT_TRUE(waitUntil([&] { return later.finished(); }));
  EXPECT_TRUE(later.handedOver());  // the later launch ends (main returns 0)
  EXPECT_EQ(raised.count(), 1);

  // Once the first has gone, the next launch is the first again.
  first.reset();
  LaterLaunch next(name());
  ASSERT_TRUE(waitUntil([&] { return next.finished(); }));
  EXPECT_FALSE(next.handedOver());
}

#ifndef _WIN32
TEST_F(SingleInstanceTest, SocketLeftByACrashedInstanceIsTakenOver) {
  // A socket file that nobody serves, as a killed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = name().toLocal8Bit();
  ASSERT_LT(std::size_t(path.size()), sizeof(address.sun_path));
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(name()));

  SingleInstance first(name());
  EXPECT_FALSE(first.handOverOrListen());
  EXPECT_TRUE(first.isListening());
  // Only its user may connect.
  EXPECT_EQ(QFile::permissions(name()) &
                (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
            QFile::Permissions());
}
#endif

#ifndef _WIN32
// Another user's program that took the name first and answers as the first instance would: a
// later launch must not end for it.
TEST_F(SingleInstanceTest, ANameTakenByAnotherUserIsNotHandedOverTo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  ASSERT_TRUE(QFile::setPermissions(dir.path(), QFile::Permissions(0x7777)));
  const QByteArray path = name().toLocal8Bit();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t squatter = ::fork();
  ASSERT_GE(squatter, 0);
  if (squatter == 0) {
    constexpr uid_t kNobody = 65534;
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(2);
    ::chmod(path.constData(), 0777);
    ::listen(fd, 4);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      const int peer = ::accept(fd, nullptr, nullptr);
      char buffer[64];
      (void)!::read(peer, buffer, sizeof(buffer));
      (void)!::write(peer, "shown\n", 6);
      ::close(peer);
    }
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);

  SingleInstance later(name());
  EXPECT_FALSE(later.handOverOrListen());
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}
#endif

TEST(SingleInstanceName, FollowsTheUser) {
  const auto key = userSessionKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE(key->empty());
  EXPECT_EQ(SingleInstance::defaultName(), SingleInstance::defaultName());
  EXPECT_TRUE(SingleInstance::defaultName().startsWith("tessaril-vpn-"));
}

TEST(StartupEntry, CommandQuotesThePath) {
  EXPECT_EQ(startupCommand(R"(C:\Program Files\Tessaril VPN\tessaril_vpn.exe)"),
            R"("C:\Program Files\Tessaril VPN\tessaril_vpn.exe" --minimized)");
}

}  // namespace
