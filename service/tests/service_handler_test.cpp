#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fake_runner.h"
#include "service.h"

namespace tessaril {
namespace platform {
void PrintTo(const ServiceStatus& s, std::ostream* os) {
  *os << "{state " << s.currentState << ", accepts " << s.controlsAccepted << ", check point "
      << s.checkPoint << ", wait hint " << s.waitHint << "}";
}
}  // namespace platform

namespace {

using namespace platform;

// Feeds `Execute` a script of control requests, each after an optional check that runs while the
// service is up, and records every status it reports.
class ScriptedManager : public ControlRequests, public StatusSink {
 public:
  struct Step {
    std::uint32_t code;
    std::function<void()> before;
    std::uint32_t event = 0;
    std::uint32_t session = 0;
  };
  std::deque<Step> steps;
  std::vector<ServiceStatus> reported;
  bool askedAfterEnd = false;

  std::optional<ControlRequest> next() override {
    if (steps.empty()) {
      askedAfterEnd = true;
      return std::nullopt;
    }
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.before) step.before();
    return ControlRequest{step.code, reported.empty() ? ServiceStatus{} : reported.back(),
                          step.event, step.session};
  }
  void report(const ServiceStatus& status) override { reported.push_back(status); }
};

const ServiceStatus kStartPending{kServiceStartPending, 0, 0, 0};
const ServiceStatus kRunning{
    kServiceRunning, kAcceptStop | kAcceptShutdown | kAcceptSessionChange | kAcceptPowerEvent, 0,
    0};
// The hint covers the 20 s wait for the proxy core's port and two tear-downs.
const ServiceStatus kStopPending{kServiceStopPending, 0, 0, 30000};

const asio::ip::tcp::endpoint kControlPort(asio::ip::make_address("127.0.0.1"), 23581);

// One request line to the control port, its answer line back (the events before it skipped).
std::string ask(const std::string& line) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(kControlPort);
  asio::write(socket, asio::buffer(line + "\n"));
  std::string pending;
  for (;;) {
    const auto n = asio::read_until(socket, asio::dynamic_buffer(pending), '\n');
    std::string answer = pending.substr(0, n);
    pending.erase(0, n);
    if (answer.starts_with(R"({"type":"response")")) return answer;
  }
}

bool listening() {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  asio::error_code ec;
  socket.connect(kControlPort, ec);
  return !ec;
}

// On a shared machine other test runs hold the fixed port now and then; a test that needs it free
// waits for it rather than talking to them.
void waitUntilPortIsFree() {
  for (int i = 0; i < 120 && listening(); ++i) std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(listening()) << "127.0.0.1:23581 stays held by another program";
}

dorvinService service() {
  return dorvinService(std::filesystem::temp_directory_path().string());
}

TEST(ServiceHandler, ServesUntilStopAndAnswersInterrogation) {
  for (std::uint32_t stopCode : {kControlStop, kControlShutdown}) {
    waitUntilPortIsFree();
    ScriptedManager scm;
    scm.steps = {
        {kControlInterrogate,
         [] {
           EXPECT_EQ(ask(R"({"type":"status","id":"s1"})"),
                     R"({"type":"response","id":"s1","success":true,"vpn_state":"disconnected"})"
                     "\n");
         }},
        // Not accepted, so ignored: pause, continue, a user-defined code.
        {kControlPause, nullptr},
        {kControlContinue, nullptr},
        {200, nullptr},
        {stopCode, nullptr},
    };
    auto svc = service();
    const ExecuteResult result = svc.Execute({}, scm, scm);
    EXPECT_FALSE(result.serviceSpecific);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_EQ(scm.reported,
              (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kStopPending}))
        << "stop code " << stopCode;
    EXPECT_FALSE(scm.askedAfterEnd);
    EXPECT_FALSE(listening());
  }
}

TEST(ServiceHandler, EndsWhenNoMoreRequestsCanCome) {
  waitUntilPortIsFree();
  ScriptedManager scm;
  auto svc = service();
  const ExecuteResult result = svc.Execute({}, scm, scm);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(scm.reported, (std::vector<ServiceStatus>{kStartPending, kRunning}));
}

TEST(ServiceHandler, PortTakenEndsWithExitCodeOneWithoutRunning) {
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io);
  asio::error_code ec;
  squatter.open(kControlPort.protocol(), ec);
  // Connections of the tests before linger in TIME_WAIT; they must not keep the squatter out.
  squatter.set_option(asio::socket_base::reuse_address(true), ec);
  squatter.bind(kControlPort, ec);
  squatter.listen(asio::socket_base::max_listen_connections, ec);
  // Refused only when another program holds the port already, which serves as well.
  ASSERT_TRUE(!ec || ec == asio::error::address_in_use) << ec.message();
  ScriptedManager scm;
  scm.steps = {{kControlStop, nullptr}};
  auto svc = service();
  const ExecuteResult result = svc.Execute({}, scm, scm);
  EXPECT_FALSE(result.serviceSpecific);
  EXPECT_EQ(result.exitCode, 1u);
  EXPECT_EQ(scm.reported, (std::vector<ServiceStatus>{kStartPending}));
  EXPECT_EQ(scm.steps.size(), 1u);  // no control request was waited for
}

TEST(ServiceHandler, StopDuringBringUpLeavesNoTunnelBehind) {
  waitUntilPortIsFree();
  // The proxy core's start is held until the stop's tear-down has begun: without a look at the
  // stop, the bring-up would then go on to the end and outlive the service.
  auto runner = std::make_shared<test::FakeRunner>();
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held = false, tearingDown = false;
  runner->onCall = [&](const test::Call& c) {
    if (c.program == "quorlink.exe" && !held.exchange(true)) {
      reached.set_value();
      released.wait();
    } else if (held && c.program == "taskkill" && !tearingDown.exchange(true)) {
      release.set_value();
    }
  };
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  asio::ip::tcp::acceptor socks(io, {asio::ip::address_v4::loopback(), 0});
  ScriptedManager scm;
  scm.steps = {{kControlStop, [&] {
                  client.connect(kControlPort);
                  const std::string port = std::to_string(socks.local_endpoint().port());
                  asio::write(
                      client,
                      asio::buffer(R"({"type":"connect","id":"c","config":{"socks_port":)" + port +
                                   R"(},"server_ip":"203.0.113.5","gateway":"192.168.1.1"})"
                                   "\n"));
                  reached.get_future().wait();
                }}};
  dorvinService svc(std::filesystem::temp_directory_path().string(), test::fastOptions(runner));
  const ExecuteResult result = svc.Execute({}, scm, scm);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(scm.reported.back().currentState, kServiceStopPending);
  EXPECT_FALSE(runner->runs("quorlink.exe"));
  EXPECT_FALSE(runner->runs("tun2socks.exe"));
  EXPECT_EQ(runner->count("route add"), 0u);
  EXPECT_EQ(runner->count("tun2socks"), 0u) << "the bring-up went on after the stop";
}

#ifndef _WIN32
// Brings a tunnel up through the control port, its core's SOCKS port at `socks`.
void connectThrough(const asio::ip::tcp::acceptor& socks) {
  const std::string port = std::to_string(socks.local_endpoint().port());
  EXPECT_EQ(ask(R"({"type":"connect","id":"c","config":{"socks_port":)" + port +
                R"(},"server_ip":"203.0.113.5","gateway":"192.168.1.1"})"),
            R"({"type":"response","id":"c","success":true,"vpn_state":"connected"})"
            "\n");
}

TEST(ServiceHandler, TheOwnersLogoffTearsTheTunnelDown) {
  waitUntilPortIsFree();
  auto runner = std::make_shared<test::FakeRunner>();
  asio::io_context io;
  asio::ip::tcp::acceptor socks(io, {asio::ip::address_v4::loopback(), 0});
  // The caller is this test's own process: its session is the tunnel's owner's.
  const auto owners = static_cast<std::uint32_t>(::getsid(0));
  const std::string status = R"({"type":"status","id":"s"})";
  ScriptedManager scm;
  scm.steps = {
      {kControlSessionChange, [&] { connectThrough(socks); }, kSessionLogoff, owners + 1},
      // Another session's logoff changed nothing; a logon of the owner's session neither.
      {kControlSessionChange,
       [&] { EXPECT_NE(ask(status).find(R"("vpn_state":"connected")"), std::string::npos); },
       5 /* WTS_SESSION_LOGON */, owners},
      {kControlSessionChange,
       [&] { EXPECT_NE(ask(status).find(R"("vpn_state":"connected")"), std::string::npos); },
       kSessionLogoff, owners},
      {kControlStop,
       [&] { EXPECT_NE(ask(status).find(R"("vpn_state":"disconnected")"), std::string::npos); }},
  };
  dorvinService svc(std::filesystem::temp_directory_path().string(), test::fastOptions(runner));
  EXPECT_EQ(svc.Execute({}, scm, scm).exitCode, 0u);
  EXPECT_TRUE(scm.steps.empty());
  EXPECT_FALSE(runner->runs("quorlink.exe"));
}

TEST(ServiceHandler, AResumeFromSleepMovesTheRoutesToTheNewGateway) {
  waitUntilPortIsFree();
  auto runner = std::make_shared<test::FakeRunner>();
  auto options = test::fastOptions(runner);
  options.healthPeriod = std::chrono::hours(1);  // only the resume can bring the look
  asio::io_context io;
  asio::ip::tcp::acceptor socks(io, {asio::ip::address_v4::loopback(), 0});
  ScriptedManager scm;
  scm.steps = {
      {kControlPowerEvent,
       [&] {
         connectThrough(socks);
         runner->setGateway("10.0.0.1");
       },
       kPowerResumeAutomatic},
      {kControlStop,
       [&] {
         for (int i = 0;
              i < 200 && runner->count("route add 8.8.4.4 mask 255.255.255.255 10.0.0.1") == 0;
              ++i) {
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         }
         EXPECT_EQ(runner->count("route add 8.8.4.4 mask 255.255.255.255 10.0.0.1"), 1u);
       }},
  };
  dorvinService svc(std::filesystem::temp_directory_path().string(), options);
  EXPECT_EQ(svc.Execute({}, scm, scm).exitCode, 0u);
  EXPECT_TRUE(scm.steps.empty());
}
#endif

}  // namespace
}  // namespace tessaril
