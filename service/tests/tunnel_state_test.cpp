// The tunnel manager's state as others read it: the state word, the whole seconds connected and
// the event it broadcasts, with the state set directly and a clock the test moves.
#include <gtest/gtest.h>

#include <vector>

#include "clients.h"
#include "vpn_test_access.h"

namespace tessaril {
namespace {

using namespace std::chrono_literals;

struct RecordingClient : Client {
  void send(std::shared_ptr<const std::string> line) override { lines.push_back(*line); }
  std::vector<std::string> lines;
};

struct VpnFixture : testing::Test {
  ClientManager clients;
  ManualClock clock;
  VpnManager vpn{"bin", clients, clock.function()};
};

TEST_F(VpnFixture, StartsDisconnected) {
  EXPECT_EQ(vpn.State(), "disconnected");
  EXPECT_EQ(vpn.Duration(), 0);
}

TEST_F(VpnFixture, DurationCountsWholeSecondsWhileConnectedOnly) {
  struct Case {
    const char* state;
    std::chrono::milliseconds sinceStart;
    bool startSet;
    std::int64_t expected;
  };
  for (const auto& c : {Case{kConnected, 2900ms, true, 2}, Case{kConnected, 999ms, true, 0},
                        Case{kConnected, 3600s, true, 3600}, Case{kConnected, 5s, false, 0},
                        Case{kDisconnecting, 5s, true, 0}, Case{kConnecting, 5s, true, 0}}) {
    VpnManagerTestAccess::set(vpn, c.state,
                              c.startSet ? clock.now - c.sinceStart : VpnManager::TimePoint{});
    EXPECT_EQ(vpn.Duration(), c.expected) << c.state << " " << c.sinceStart.count() << "ms";
  }
}

TEST_F(VpnFixture, EventCarriesTheGivenStateWordAndDuration) {
  auto client = std::make_shared<RecordingClient>();
  clients.Add(client);
  VpnManagerTestAccess::set(vpn, kConnected, clock.now - 4500ms);
  // The state word sent is the argument, not a second reading of the state.
  VpnManagerTestAccess::broadcastState(vpn, kConnecting, "");
  VpnManagerTestAccess::set(vpn, kDisconnected, {});
  VpnManagerTestAccess::broadcastState(vpn, kDisconnected, "socks port: timed out");
  clients.Remove(client);
  VpnManagerTestAccess::broadcastState(vpn, kDisconnected, "");

  EXPECT_EQ(client->lines, (std::vector<std::string>{
                               R"({"type":"stateChanged","vpn_state":"connecting","duration":4})"
                               "\n",
                               R"({"type":"stateChanged","vpn_state":"disconnected",)"
                               R"("reason":"socks port: timed out"})"
                               "\n"}));
}

}  // namespace
}  // namespace tessaril
