/*
 * Checks the traffic display from the bottom up: byte counters turned into rates, rates turned
 * into short text, and the meter that polls the service for the counters. The first two are tested
 * with fixed inputs. The meter runs over a real ServiceIpc connected to a local TestServer, whose
 * recorded lines show what was asked and when. Those lines are never cleared here, so a request
 * keeps its index for the whole test.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

#include "models/traffic_rate.h"
#include "services/service_ipc.h"
#include "services/traffic_meter.h"
#include "test_support.h"

using namespace tessaril::app;
using namespace tessaril::app::testing;

namespace {

TEST(TrafficRate, BytesSinceTheLastSampleOverTheTimeSinceIt) {
  using Clock = TrafficRateMeter::Clock;
  const Clock::time_point t0{};
  TrafficRateMeter meter;
  EXPECT_FALSE(meter.add(1000, 500, t0).has_value());  // a first sample has nothing to compare
  // 2000 bytes received and 100 sent in half a second give 4000 and 200 per second.
  const auto half = meter.add(3000, 600, t0 + std::chrono::milliseconds(500));
  ASSERT_TRUE(half.has_value());
  EXPECT_DOUBLE_EQ(half->received, 4000);
  EXPECT_DOUBLE_EQ(half->sent, 200);
  // No time has passed, so there is no rate to give, yet the sample still becomes the new base:
  // the 2000 sent per second expected below is (2900 - 900) over one second.
  EXPECT_FALSE(meter.add(9000, 900, t0 + std::chrono::milliseconds(500)).has_value());
  // A new tunnel counts from zero again: no negative rate.
  const auto reset = meter.add(100, 2900, t0 + std::chrono::milliseconds(1500));
  ASSERT_TRUE(reset.has_value());
  EXPECT_DOUBLE_EQ(reset->received, 0);
  EXPECT_DOUBLE_EQ(reset->sent, 2000);
  meter.reset();
  EXPECT_FALSE(meter.add(200, 3000, t0 + std::chrono::seconds(3)).has_value());
}

TEST(TrafficRate, CompactText) {
  // The unit is chosen after rounding: 1023.7 would read as 1024 B/s, so it moves up to 1.0 KB/s.
  // One decimal is shown below ten of a unit, none from there on.
  const std::pair<double, const char*> cases[] = {
      {0, "0 B/s"},
      {-5, "0 B/s"},
      {830, "830 B/s"},
      {1023.7, "1.0 KB/s"},
      {9.5 * 1024, "9.5 KB/s"},
      {830 * 1024, "830 KB/s"},
      {1023.9 * 1024, "1.0 MB/s"},
      {1.2 * 1024 * 1024, "1.2 MB/s"},
      {12.0 * 1024 * 1024 * 1024, "12 GB/s"},
  };
  for (const auto& [rate, text] : cases) EXPECT_EQ(formatRate(rate), text) << rate;
}

class TrafficMeterTest : public ::testing::Test {
 protected:
  TrafficMeterTest() {
    ServiceIpcOptions options;
    options.port = server.port();
    options.responseTimeout = std::chrono::milliseconds(500);
    options.reconnectUnit = std::chrono::hours(1);
    options.notTheService = [](quint16, quint16) { return std::nullopt; };
    ipc = std::make_unique<ServiceIpc>(options);
    meter = std::make_unique<TrafficMeter>(*ipc, std::chrono::milliseconds(50));
  }
  ~TrafficMeterTest() override {
    // The meter was built on *ipc, so it goes first.
    meter.reset();
    ipc->dispose();
  }
  // Answers the `index`th request (a "stats" one) with `members`.
  void answer(qsizetype index, const QByteArray& members) {
    ASSERT_TRUE(server.waitForLines(index + 1));
    const QJsonObject request = QJsonDocument::fromJson(server.lines[index]).object();
    ASSERT_EQ(request.value("type").toString(), "stats");
    server.send(R"({"type":"response","id":")" + request.value("id").toString().toUtf8() + R"(",)" +
                members + "}\n");
  }

  TestServer server;
  std::unique_ptr<ServiceIpc> ipc;
  std::unique_ptr<TrafficMeter> meter;
};

TEST_F(TrafficMeterTest, AsksOnlyWhileActiveAndStopsForAServiceWithoutIt) {
  ASSERT_TRUE(QCoro::waitFor(ipc->connect()));
  ASSERT_TRUE(waitUntil([&] { return server.client() != nullptr; }));
  meter->setActive(true);
  answer(0, R"("success":true,"bytes_received":1000,"bytes_sent":10)");
  answer(1, R"("success":true,"bytes_received":5000,"bytes_sent":20)");
  // A rate needs two answers. Both counters share the same interval, so 4000 new bytes against 10
  // compare the same way however long the polls took.
  ASSERT_TRUE(waitUntil([&] { return meter->rates().has_value(); }));
  EXPECT_GT(meter->rates()->received, meter->rates()->sent);
  // Tunnel down meanwhile: no rates.
  answer(2, R"("success":false,"error":"not connected")");
  ASSERT_TRUE(waitUntil([&] { return !meter->rates().has_value(); }));
  EXPECT_TRUE(meter->isSupported());

  meter->setActive(false);
  // Lets a request already on its way arrive before the count is taken.
  QTest::qWait(200);
  const qsizetype asked = server.lines.size();
  QTest::qWait(200);
  EXPECT_EQ(server.lines.size(), asked);  // an inactive meter asks nothing

  // An older service does not know the request: no more asking on this connection.
  meter->setActive(true);
  answer(asked, R"("success":false,"error":"unknown command: stats")");
  ASSERT_TRUE(waitUntil([&] { return !meter->isSupported(); }));
  QTest::qWait(200);
  EXPECT_EQ(server.lines.size(), asked + 1);
  EXPECT_FALSE(meter->isActive());
  EXPECT_FALSE(meter->rates().has_value());
}

}  // namespace
