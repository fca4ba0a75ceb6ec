// The product's own data path without the adapter: the forwarder's flows go to our proxy core
// (quorlink, started as the service starts it), which carries them to Debian's ss-server and on to
// a target on 127.0.0.1. A download and an upload checked by hash, then a UDP round trip.

#include <gtest/gtest.h>

#include <filesystem>

#include "fake_adapter.h"
#include "peers.h"

namespace tessaril::forwarder::testing {
namespace {

namespace fs = std::filesystem;
namespace peers = proxy::test;
using namespace std::chrono_literals;

constexpr const char* kPassword = "forwarder and core";
constexpr std::size_t kBulk = 2 * 1024 * 1024;

class ProxyCorePath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("forwarder-core-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  // Runs once the test body's locals are destroyed, so the server and the core that were given dir
  // go before it does.
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ProxyCorePath, CarriesTcpBothWaysAndUdpThroughQuorlinkAndSsServer) {
  // Locals are destroyed in reverse order: the adapter before the core, the core before the
  // server, and the target last, so no peer outlives the one it forwards to.
  peers::Target target;
  peers::SsServer server(dir, "aes-256-gcm", kPassword);
  ASSERT_TRUE(server.ready());
  peers::Core core(dir, {{"server", "127.0.0.1"},
                         {"port", server.port()},
                         {"method", "aes-256-gcm"},
                         {"password", kPassword},
                         {"socks_port", peers::freePort()}});
  ASSERT_TRUE(core.ready());

  ForwarderConfig config;
  // The forwarder is given the core's port, not the server's, so its flows have to cross both.
  config.proxy = {asio::ip::address_v4::loopback(), static_cast<unsigned short>(core.port())};
  FakeAdapter adapter(config);
  const socks5::Endpoint targetEnd{asio::ip::address_v4::loopback(),
                                   static_cast<std::uint16_t>(target.port())};
  const socks5::Endpoint app{asio::ip::make_address_v4("198.18.0.1"), 40200};

  TcpApp download(adapter, app, targetEnd);
  download.connect();
  download.send("GET " + std::to_string(kBulk) + "\n");
  // The bulk transfers get 60 seconds in place of pumpUntil's default. The end of the download is
  // the target's FIN, not a byte count.
  EXPECT_TRUE(adapter.pumpUntil([&] { return download.finReceived(); }, 60s));
  EXPECT_EQ(peers::sha256(download.received()), peers::sha256(peers::pattern(kBulk, kBulk)));
  download.finish();

  // A new source port makes this a flow of its own, apart from the download's.
  TcpApp upload(adapter, {app.address, 40201}, targetEnd);
  upload.connect();
  const auto data = peers::pattern(kBulk, 7);
  upload.send("PUT " + std::to_string(kBulk) + "\n" + data);
  // The answer is the SHA-256 in 64 hex digits and a newline, 65 bytes.
  EXPECT_TRUE(adapter.pumpUntil([&] { return upload.received().size() >= 65; }, 60s));
  EXPECT_EQ(upload.received(), peers::sha256(data) + "\n");
  upload.finish();
  // Both TCP flows have to be gone from the forwarder before the UDP part begins.
  EXPECT_TRUE(adapter.pumpUntil([&] { return adapter.forwarder().tcpFlows() == 0; }));

  const std::string datagram = "a datagram through the whole path";
  adapter.inject(packets::udpPacket(
      {app.address, 5300}, targetEnd,
      std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size())));
  EXPECT_TRUE(adapter.pumpUntil([&] { return !adapter.udpTo({app.address, 5300}).empty(); }));
  // EXPECT_TRUE does not stop the test, so a missing answer must not reach front().
  if (const auto answers = adapter.udpTo({app.address, 5300}); !answers.empty()) {
    // The app has to see the target as the sender, not the proxy that relayed the datagram.
    EXPECT_EQ(answers.front().source, targetEnd);
    EXPECT_EQ(std::string(answers.front().udpPayload.begin(), answers.front().udpPayload.end()),
              datagram);
  }
  EXPECT_TRUE(adapter.allWellFormed());
  // The forwarder ends first, so that whatever lwIP still holds afterwards counts as a leak.
  adapter.endForwarder();
  EXPECT_EQ(Stack::lwipHoldings(), 0u);
}

}  // namespace
}  // namespace tessaril::forwarder::testing
