// The forwarder's packet plumbing against lwIP: packets an app's stack would write go in through
// a fake adapter, a SOCKS5 server on 127.0.0.1 plays the proxy, and the test plays the far hosts
// on the server's end. After each test the forwarder ends and lwIP must hold nothing.

#include "forwarder.h"

#include <gtest/gtest.h>

#include <optional>

#include "fake_adapter.h"
#include "socks_server.h"

namespace tessaril::forwarder::testing {
namespace {

using namespace std::chrono_literals;
using socks5::Endpoint;

Endpoint at(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return {asio::ip::address_v4({a, b, c, d}), port};
}

// The far host's end of a flow, non-blocking, read as the forwarder's loop runs.
struct FarEnd {
  explicit FarEnd(asio::ip::tcp::socket connected) : socket(std::move(connected)) {
    // The test and the forwarder's loop share a thread: a blocking read here would stop the loop
    // that has to produce the data.
    socket.non_blocking(true);
  }
  // Takes what has arrived; notes the end or the failure of the connection.
  void poll() {
    std::array<char, 65536> buffer;
    for (;;) {
      asio::error_code status;
      const std::size_t size = socket.read_some(asio::buffer(buffer), status);
      if (status == asio::error::would_block) return;
      if (status == asio::error::eof) finished = true;
      // An orderly end and a failure are kept apart, so tests can tell a FIN from a reset. Polling
      // again after the end is harmless.
      if (status) {
        if (status != asio::error::eof) error = status;
        return;
      }
      received.append(buffer.data(), size);
    }
  }
  // Writes what the socket takes now.
  std::size_t offer(std::string_view data) {
    asio::error_code status;
    // The error is dropped and the count returned, so a full socket yields 0 and the caller may
    // offer the rest later.
    return socket.write_some(asio::buffer(data.data(), data.size()), status);
  }
  asio::ip::tcp::socket socket;
  std::string received;
  bool finished = false;
  asio::error_code error;
};

packets::TcpSegment syn(const Endpoint& source, const Endpoint& destination) {
  packets::TcpSegment segment;
  segment.source = source;
  segment.destination = destination;
  segment.flags = packets::TcpFlag::syn;
  return segment;
}

std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  // The bytes repeat every 251 within a block of 7919, and each new block shifts them by one, so a
  // lost or repeated stretch shows up in a comparison. Byte 7919 is 12, where the multiplication
  // alone would give 11.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + i / 7919) % 251);
  return data;
}

class ForwarderTest : public ::testing::Test {
 protected:
  const Endpoint app = at(198, 18, 0, 1, 40000);
  const Endpoint host = at(203, 0, 113, 9, 443);

  void start(SocksServer::Answer answer = SocksServer::Answer::grant, int receiveBuffer = 0) {
    server.emplace(answer, receiveBuffer);
    startWith(server->endpoint());
  }
  void startWith(const asio::ip::tcp::endpoint& proxy) {
    ForwarderConfig config;
    config.proxy = proxy;
    // Both waits are short against the limits of the tests that sit them out, 3 s for idle UDP and
    // 5 s for a silent proxy.
    config.udpIdleTimeout = 300ms;
    config.socksSetupTimeout = 300ms;
    adapter.emplace(config);
  }

  // A connection from `app` to `far` that the proxy has granted.
  FarEnd open(TcpApp& connection) {
    connection.connect();
    // This shows only that lwIP has answered the app, which it does before the flow asks the proxy
    // for anything; the grant is waited for separately.
    EXPECT_TRUE(adapter->pumpUntil([&] { return connection.established(); }));
    std::optional<SocksServer::Connect> granted;
    EXPECT_TRUE(adapter->pumpUntil([&] { return (granted = server->takeConnect()).has_value(); }));
    // The target is compared with the fixture's host, so this helper serves only connections made
    // to that address.
    EXPECT_EQ(granted->target, host);
    return FarEnd(std::move(granted->remote));
  }

  void TearDown() override {
    if (adapter) {
      EXPECT_TRUE(adapter->allWellFormed()) << "a packet with a bad header or checksum";
      // Must come before the count below: flows still open and writes in progress hold lwIP
      // packets until the forwarder has ended and the loop has run their handlers.
      adapter->endForwarder();
    }
    EXPECT_EQ(Stack::lwipHoldings(), 0u) << "lwIP still holds connections, packets or datagrams";
  }

  // Declared before the adapter, so the server is destroyed after it and the proxy end outlives
  // the forwarder.
  std::optional<SocksServer> server;
  std::optional<FakeAdapter> adapter;
};

TEST_F(ForwarderTest, CarriesTcpBothWaysToTheOriginalDestination) {
  start();
  TcpApp connection(*adapter, app, host);
  FarEnd farEnd = open(connection);

  connection.send("hello from the app");
  EXPECT_TRUE(adapter->pumpUntil([&] {
    farEnd.poll();
    return farEnd.received == "hello from the app";
  }));
  farEnd.offer("hello from far away");
  EXPECT_TRUE(adapter->pumpUntil([&] { return connection.received() == "hello from far away"; }));

  // The app must see its answers coming from the host it addressed, with no trace of the proxy's
  // address.
  for (const auto& packet : adapter->written()) {
    EXPECT_EQ(packet.source, host);
    EXPECT_EQ(packet.destination, app);
  }
  EXPECT_EQ(adapter->forwarder().tcpFlows(), 1u);
}

struct FinishCase {
  const char* name;
  bool appFirst;
};

class Finishing : public ForwarderTest, public ::testing::WithParamInterface<FinishCase> {};

// A half-closed connection still carries data the other way; the flow ends when both are done.
TEST_P(Finishing, PassesEachFinOnAfterTheDataBeforeIt) {
  start();
  TcpApp connection(*adapter, app, host);
  FarEnd farEnd = open(connection);
  // Each side sends its last words and its FIN; the other gets both.
  const auto appFinishes = [&](const std::string& words) {
    connection.send(words);
    // The FIN is only queued here; TcpApp sends it once the words have left. On the far side the
    // end of the stream is read after all data, so the text can be compared as soon as finished is
    // set.
    connection.finish();
    EXPECT_TRUE(adapter->pumpUntil([&] {
      farEnd.poll();
      return farEnd.finished;
    }));
    EXPECT_EQ(farEnd.received, words);
  };
  const auto proxyFinishes = [&](const std::string& words) {
    farEnd.offer(words);
    farEnd.socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    EXPECT_TRUE(adapter->pumpUntil([&] { return connection.finReceived(); }));
    EXPECT_EQ(connection.received(), words);
  };
  // With the app first, the flow shuts only the sending side of the proxy socket and keeps reading
  // it. With the proxy first, it shuts only lwIP's sending side and keeps receiving from the app.
  if (GetParam().appFirst) {
    appFinishes("last request");
    proxyFinishes("late answer");
  } else {
    proxyFinishes("goodbye");
    appFinishes("one more thing");
  }
  EXPECT_TRUE(adapter->pumpUntil([&] { return adapter->forwarder().tcpFlows() == 0; }));
  // Ending a flow aborts any connection it still holds, which would send a reset. So finishIfDone
  // has to close the connection and let go of it before it calls end.
  EXPECT_FALSE(connection.resetReceived());
  EXPECT_FALSE(farEnd.error);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, Finishing,
                         ::testing::Values(FinishCase{"AppFirst", true},
                                           FinishCase{"ProxyFirst", false}),
                         [](const auto& tested) { return std::string(tested.param.name); });

TEST_F(ForwarderTest, AppResetResetsTheProxyConnection) {
  start();
  TcpApp connection(*adapter, app, host);
  FarEnd farEnd = open(connection);
  connection.reset();
  EXPECT_TRUE(adapter->pumpUntil([&] {
    farEnd.poll();
    // Accepting an orderly end as well lets a wrong FIN fail the next check at once instead of
    // running into the time limit.
    return farEnd.error || farEnd.finished;
  }));
  EXPECT_EQ(farEnd.error, asio::error::connection_reset);
  // No further wait is needed: the callback that resets the proxy socket also ends the flow,
  // before the far end can see the reset.
  EXPECT_EQ(adapter->forwarder().tcpFlows(), 0u);
}

TEST_F(ForwarderTest, ProxyResetResetsTheApp) {
  start();
  TcpApp connection(*adapter, app, host);
  FarEnd farEnd = open(connection);
  // A zero linger turns the close into a reset. The forwarder's pending read then fails with
  // something other than end of file, and readDone aborts the app's connection.
  farEnd.socket.set_option(asio::socket_base::linger(true, 0));
  farEnd.socket.close();
  EXPECT_TRUE(adapter->pumpUntil([&] { return connection.resetReceived(); }));
  // A FIN would tell the app that the data was complete, when the stream was in fact cut off.
  EXPECT_FALSE(connection.finReceived());
  EXPECT_EQ(adapter->forwarder().tcpFlows(), 0u);
}

struct FailedProxyCase {
  const char* name;
  std::optional<SocksServer::Answer> answer;  // none: nothing listens on the proxy's port
};

class FailedProxy : public ForwarderTest, public ::testing::WithParamInterface<FailedProxyCase> {};

TEST_P(FailedProxy, ResetsTheAppInsteadOfLeavingItHanging) {
  if (GetParam().answer) {
    start(*GetParam().answer);
  } else {
    asio::io_context io;
    // Binding to port 0 picks a free port; closing the acceptor leaves an address where connecting
    // is refused.
    asio::ip::tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = closed.local_endpoint();
    closed.close();
    startWith(port);
  }
  TcpApp connection(*adapter, app, host);
  connection.connect();
  // This data can arrive while the flow is still opening and wait in toProxy. It must be freed
  // when the flow ends without a session, which the check in TearDown covers.
  connection.send("anyone there?");
  // A refusal or a closed port fails the exchange by itself. A silent proxy is ended only by the
  // setup timer, which closes the socket after 300 ms and so fails the exchange.
  EXPECT_TRUE(adapter->pumpUntil([&] { return connection.resetReceived(); }, 5s));
  EXPECT_TRUE(adapter->pumpUntil([&] { return adapter->forwarder().tcpFlows() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, FailedProxy,
    ::testing::Values(FailedProxyCase{"NothingListens", std::nullopt},
                      FailedProxyCase{"RefusesTheConnect", SocksServer::Answer::refuse},
                      FailedProxyCase{"NeverAnswers", SocksServer::Answer::silent}),
    [](const auto& tested) { return std::string(tested.param.name); });

// A proxy that takes nothing closes lwIP's window: the app cannot run ahead of it.
TEST_F(ForwarderTest, SlowProxyClosesTheAppsWindow) {
  start(SocksServer::Answer::grant, 4096);
  TcpApp connection(*adapter, app, host);
  FarEnd farEnd = open(connection);
  // The 8 MiB have to exceed what the socket buffers and lwIP's window can hold together, or the
  // upload would go through without the window closing.
  const std::string upload = pattern(8 << 20);
  connection.send(upload);

  // Shut, and shut it stays: the kernel's socket buffers fill first, then lwIP's window.
  std::size_t taken = 0;
  const bool shut = adapter->pumpUntil(
      [&] {
        // The window can touch zero and reopen when a write to the proxy completes, so one
        // sighting proves nothing. It has to be zero again 500 ms later with no more bytes
        // acknowledged; otherwise the outer pump keeps trying.
        if (connection.window() != 0) return false;
        taken = connection.acknowledged();
        adapter->pumpFor(500ms);
        return connection.window() == 0 && connection.acknowledged() == taken;
      },
      30s);
  EXPECT_TRUE(shut) << "the window never stayed shut";
  EXPECT_LT(taken, upload.size());

  EXPECT_TRUE(adapter->pumpUntil(
      [&] {
        // Reading here makes room in the socket, the forwarder's write completes, and only then
        // does tcp_recved reopen the window and let the app send on.
        farEnd.poll();
        return farEnd.received.size() == upload.size();
      },
      60s));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of data, as
  // EXPECT_EQ would.
  EXPECT_TRUE(farEnd.received == upload) << "the data arrived changed";
}

// An app that stops reading stops the forwarder reading the proxy: no more than lwIP's send
// buffer waits for it, and the rest stays with the proxy.
TEST_F(ForwarderTest, SlowAppPausesReadingTheProxy) {
  start();
  TcpApp connection(*adapter, app, host);
  FarEnd farEnd = open(connection);
  // The app still stores what arrives but does not confirm it, so lwIP's send buffer stays
  // occupied. Once tcp_sndbuf reaches 0, readFromProxy finds no room and starts no further read.
  connection.acknowledge(false);
  const std::string download = pattern(16 << 20);
  std::size_t offered = 0;
  const auto offer = [&] {
    // After everything is offered, substr at the full length is still valid and gives an empty
    // view, so the closing wait may go on calling this.
    offered += farEnd.offer(std::string_view(download).substr(offered));
    return false;
  };
  adapter->pumpUntil(offer, 1500ms);
  const std::size_t stalledAt = offered;
  // The first 1.5 s fill the buffers on the way; in another half second not one more byte may fit.
  // The condition returns false throughout, so both pumps last their full time.
  adapter->pumpUntil(offer, 500ms);
  EXPECT_EQ(offered, stalledAt) << "the proxy could still write: the forwarder kept reading";
  EXPECT_LT(offered, download.size());
  EXPECT_LE(connection.received().size(), 32768u) << "more than the send buffer was in flight";

  // The ACK sent at once frees lwIP's send buffer, and the sent callback then delivers what was
  // pending and resumes reading the proxy.
  connection.acknowledge(true);
  EXPECT_TRUE(adapter->pumpUntil(
      [&] {
        offer();
        return connection.received().size() == download.size();
      },
      60s))
      << "received " << connection.received().size() << " of " << offered << " offered, "
      << connection.acknowledged() << " acknowledged, window " << connection.window();
  EXPECT_TRUE(connection.received() == download) << "the data arrived changed";
}

TEST_F(ForwarderTest, UdpGoesThroughOneAssociationPerAppSocketUntilIdle) {
  start();
  const Endpoint dns = at(192, 0, 2, 53, 53);
  const Endpoint ntp = at(198, 51, 100, 1, 123);
  const Endpoint socket = at(198, 18, 0, 1, 5000);
  const Endpoint otherSocket = at(198, 18, 0, 1, 5001);
  const auto send = [&](const Endpoint& from, const Endpoint& to, std::string_view text) {
    adapter->inject(packets::udpPacket(
        from, to, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  };

  send(socket, dns, "where is example.test?");
  std::optional<SocksServer::Association> association;
  // An assertion instead of an expectation, since the rest of the test dereferences the
  // association.
  ASSERT_TRUE(
      adapter->pumpUntil([&] { return (association = server->takeAssociation()).has_value(); }));
  association->relay.non_blocking(true);
  std::array<std::uint8_t, 65536> buffer;
  asio::ip::udp::endpoint sender;
  const auto relayed = [&]() -> std::optional<socks5::UdpDatagram> {
    std::optional<socks5::UdpDatagram> got;
    adapter->pumpUntil([&] {
      asio::error_code status;
      const std::size_t size =
          association->relay.receive_from(asio::buffer(buffer), sender, 0, status);
      // In a datagram on its way to the relay, the address in the SOCKS header is the destination,
      // so the parsed source is the far host the app wrote to. A read that finds nothing leaves
      // got empty, and the pump goes on.
      if (!status) got = socks5::parseUdpDatagram(std::span(buffer.data(), size));
      return got.has_value();
    });
    return got;
  };
  auto first = relayed();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, dns);
  EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()), "where is example.test?");

  // The far host answers through the relay; the app hears it from that host.
  const auto header = socks5::udpHeader(dns);
  std::vector<std::uint8_t> answer(header.begin(), header.end());
  const std::string text = "192.0.2.80";
  answer.insert(answer.end(), text.begin(), text.end());
  // The relay answers the address the forwarder's datagram came from, which the last receive_from
  // stored in sender.
  association->relay.send_to(asio::buffer(answer), sender);
  EXPECT_TRUE(adapter->pumpUntil([&] { return adapter->udpTo(socket).size() == 1; }));
  const auto answered = adapter->udpTo(socket).at(0);
  EXPECT_EQ(answered.source, dns);
  EXPECT_EQ(std::string(answered.udpPayload.begin(), answered.udpPayload.end()), text);

  send(socket, ntp, "what time is it?");
  // Reading this from the first association's relay is itself the proof that a second destination
  // shares the association.
  auto second = relayed();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->source, ntp);
  send(otherSocket, dns, "and where is example.net?");
  // The first association has to be still within its 300 ms idle time when the second one is
  // counted.
  EXPECT_TRUE(adapter->pumpUntil([&] { return adapter->forwarder().udpAssociations() == 2; }));
  std::optional<SocksServer::Association> other;
  EXPECT_TRUE(adapter->pumpUntil([&] { return (other = server->takeAssociation()).has_value(); }));
  // The two expected associations have been taken by now, so any other would belong to a socket
  // that already had one.
  EXPECT_FALSE(server->takeAssociation()) << "a second association for the same app socket";

  // Idle for the idle time (300 ms here), both associations end and close their control
  // connections.
  EXPECT_TRUE(adapter->pumpUntil([&] { return adapter->forwarder().udpAssociations() == 0; }, 3s));
  std::uint8_t byte = 0;
  asio::error_code status;
  // Nothing runs the forwarder's loop during this read, so it has to come after the count has
  // dropped to zero.
  association->control.read_some(asio::buffer(&byte, 1), status);
  EXPECT_EQ(status, asio::error::eof);
}

TEST_F(ForwarderTest, DropsWhatIsNotIpv4TcpOrUdpToAUnicastAddress) {
  start();
  const Endpoint source = at(198, 18, 0, 1, 5353);
  const std::uint8_t hello[] = {'h', 'i'};
  auto ipv6 = packets::udpPacket(source, at(192, 0, 2, 1, 53), hello);
  // The version sits in the upper half of the first byte, so this marks an IPv4 packet as version
  // 6. Byte 9 below is the protocol field, and 1 stands for ICMP.
  ipv6[0] = 0x60;
  auto icmpEcho = packets::udpPacket(source, at(192, 0, 2, 1, 0), hello);
  icmpEcho[9] = 1;
  auto truncated = packets::tcpPacket(syn(source, host));
  // Twelve bytes are fewer than the 20 of the smallest IPv4 header, so the header fields must not
  // be read before the length is checked.
  truncated.resize(12);
  const std::vector<std::vector<std::uint8_t>> unwanted = {
      ipv6,
      icmpEcho,
      truncated,
      packets::udpPacket(source, at(224, 0, 0, 251, 5353), hello),
      packets::udpPacket(source, at(255, 255, 255, 255, 67), hello),
      packets::tcpPacket(syn(source, at(0, 0, 0, 1, 80))),
  };
  for (const auto& packet : unwanted) adapter->inject(packet);
  // There is no event to wait for when nothing should happen, so the loop simply runs for a while.
  adapter->pumpFor(200ms);
  EXPECT_TRUE(adapter->written().empty()) << "nothing is answered, not even an ICMP echo";
  EXPECT_EQ(server->requests(), 0);
  // Counting the drops shows that the stack itself turned every packet away, not that lwIP took
  // some and stayed silent.
  EXPECT_EQ(adapter->forwarder().stack().dropped(), unwanted.size());
}

}  // namespace
}  // namespace tessaril::forwarder::testing
