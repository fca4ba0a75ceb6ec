// The forwarder's SOCKS5 against a peer we did not write: Debian's ss-local in front of ss-server
// (aes-256-gcm, TCP and UDP), which reach an echo host on 127.0.0.1. A TCP flow and a UDP
// datagram from the fake adapter make the round trip.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/platform/process.h"
#include "fake_adapter.h"

namespace tessaril::forwarder::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPassword = "forwarder test password";

std::uint16_t freePort(asio::io_context& io) {
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// A configuration file only its owner reads: the password stays off command lines.
fs::path writeConfig(const fs::path& file, const std::string& json) {
  std::ofstream(file) << json;
  ::chmod(file.c_str(), 0600);
  return file;
}

// Echoes on 127.0.0.1 as the far host: one TCP connection to its end, and UDP datagrams.
class EchoHost {
 public:
  EchoHost()
      : tcp(io, {asio::ip::address_v4::loopback(), 0}),
        udp(io, {asio::ip::address_v4::loopback(), 0}) {
    tcpThread = std::thread([this] {
      asio::error_code error;
      asio::ip::tcp::socket connection(io);
      tcp.accept(connection, error);
      std::array<char, 4096> buffer;
      while (!error) {
        const std::size_t size = connection.read_some(asio::buffer(buffer), error);
        if (!error) asio::write(connection, asio::buffer(buffer.data(), size), error);
      }
      connection.shutdown(asio::ip::tcp::socket::shutdown_send, error);
    });
    udpThread = std::thread([this] {
      std::array<char, 4096> buffer;
      asio::ip::udp::endpoint sender;
      for (;;) {
        asio::error_code error;
        const std::size_t size = udp.receive_from(asio::buffer(buffer), sender, 0, error);
        if (error || size == 0) return;
        udp.send_to(asio::buffer(buffer.data(), size), sender, 0, error);
      }
    });
  }
  ~EchoHost() {
    asio::error_code ignored;
    // An empty datagram and a connection that ends at once end the two threads.
    udp.send_to(asio::buffer(udp.local_endpoint().data(), 0), udp.local_endpoint(), 0, ignored);
    asio::ip::tcp::socket(io).connect(tcp.local_endpoint(), ignored);
    tcpThread.join();
    udpThread.join();
  }
  socks5::Endpoint tcpEnd() const {
    return {asio::ip::address_v4::loopback(), tcp.local_endpoint().port()};
  }
  socks5::Endpoint udpEnd() const {
    return {asio::ip::address_v4::loopback(), udp.local_endpoint().port()};
  }

 private:
  asio::io_context io;
  asio::ip::tcp::acceptor tcp;
  asio::ip::udp::socket udp;
  std::thread tcpThread;
  std::thread udpThread;
};

class ShadowsocksPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("forwarder-peer-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto serverPort = std::to_string(freePort(io));
    socksPort = freePort(io);
    const std::string common = "\"server\": \"127.0.0.1\", \"server_port\": " + serverPort +
                               ", \"password\": \"" + kPassword +
                               "\", \"method\": \"aes-256-gcm\", \"mode\": \"tcp_and_udp\"";
    start("ss-server", writeConfig(dir / "server.json", "{" + common + "}"));
    start("ss-local", writeConfig(dir / "local.json",
                                  "{" + common + ", \"local_address\": \"127.0.0.1\", " +
                                      "\"local_port\": " + std::to_string(socksPort) + "}"));
    // ss-local answers once it listens (and ss-server before it, started first).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    asio::error_code error = asio::error::connection_refused;
    while (error && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      asio::ip::tcp::socket probe(io);
      probe.connect({asio::ip::address_v4::loopback(), socksPort}, error);
    }
    ASSERT_FALSE(error) << "ss-local does not listen";
  }

  void TearDown() override {
    for (auto& process : processes) (void)process.terminate();
    fs::remove_all(dir);
  }

  void start(const std::string& program, const fs::path& config) {
    platform::ProcessSpec launch;
    launch.program = program;
    launch.args = {"-c", config.string()};
    auto process = platform::Process::start(launch);
    ASSERT_TRUE(process) << program << ": " << process.error().message();
    processes.push_back(std::move(*process));
  }

  ForwarderConfig config() const {
    ForwarderConfig settings;
    settings.proxy = {asio::ip::address_v4::loopback(), socksPort};
    return settings;
  }

  asio::io_context io;
  fs::path dir;
  std::uint16_t socksPort = 0;
  std::vector<platform::Process> processes;
};

TEST_F(ShadowsocksPeer, CarriesATcpFlowAndAUdpDatagramThere) {
  EchoHost echo;
  FakeAdapter adapter(config());
  const socks5::Endpoint app{asio::ip::make_address_v4("198.18.0.1"), 40100};

  TcpApp connection(adapter, app, echo.tcpEnd());
  connection.connect();
  std::string request(100000, '\0');
  for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<char>(i % 251);
  connection.send(request);
  EXPECT_TRUE(adapter.pumpUntil([&] { return connection.received().size() == request.size(); }));
  EXPECT_TRUE(connection.received() == request) << connection.received().size() << " bytes back";
  // ss-local ends the whole connection at the first FIN (it has no half-close); so the app closes
  // once it has its answer, and the end comes back.
  connection.finish();
  EXPECT_TRUE(adapter.pumpUntil([&] { return connection.finReceived(); }));
  EXPECT_FALSE(connection.resetReceived());

  const std::string question = "are you there?";
  adapter.inject(packets::udpPacket(
      app, echo.udpEnd(),
      std::span(reinterpret_cast<const std::uint8_t*>(question.data()), question.size())));
  EXPECT_TRUE(adapter.pumpUntil([&] { return !adapter.udpTo(app).empty(); }));
  if (!adapter.udpTo(app).empty()) {
    const auto answer = adapter.udpTo(app).front();
    EXPECT_EQ(answer.source, echo.udpEnd());
    EXPECT_EQ(std::string(answer.udpPayload.begin(), answer.udpPayload.end()), question);
  }
  EXPECT_TRUE(adapter.allWellFormed());
  adapter.endForwarder();
  EXPECT_EQ(Stack::lwipHoldings(), 0u);
}

}  // namespace
}  // namespace tessaril::forwarder::testing
