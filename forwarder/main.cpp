// tun2socks: the TUN forwarder the service starts with its twelve arguments. It makes the adapter,
// carries its traffic to the SOCKS5 proxy until it is ended, and ends early with an exit code
// from common/forwarder_exit.h that names the reason.

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "common/platform/system_paths.h"
#include "forwarder.h"
#include "log.h"
#include "platform/process_limits.h"
#include "platform/tun_device.h"

namespace forwarder = tessaril::forwarder;
using tessaril::ForwarderExit;

namespace {

int exitWith(const forwarder::Failure& failure) {
  forwarder::log(forwarder::LogLevel::error, failure.message);
  return static_cast<int>(failure.exit);
}

}  // namespace

int main(int argc, char** argv) {
  tessaril::platform::restrictLibrarySearch(false);
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto settings = forwarder::parseArguments(args);
  if (!settings) {
    std::fprintf(stderr, "tun2socks: %s\n%s\n", settings.error().message().c_str(),
                 forwarder::usageLine().c_str());
    return static_cast<int>(ForwarderExit::usage);
  }
  forwarder::setLogLevel(settings->logLevel);
  forwarder::raiseOpenFileLimit();

  // The hint of 1 tells asio that one thread runs the loop; device, forwarder and signal handlers
  // take turns on it.
  asio::io_context io(1);
  auto device = forwarder::TunDevice::open(io, settings->deviceName, settings->mtu);
  if (!device) return exitWith(device.error());

  forwarder::ForwarderConfig config;
  config.proxy = settings->proxy;
  config.stack = {settings->mtu, settings->tcpReceiveBuffer, settings->tcpSendBuffer};
  // The output callback holds a reference to `device`, which is declared earlier and so outlives
  // the forwarder.
  forwarder::Forwarder forwarder(
      io, config, [&device](std::span<const std::uint8_t> packet) { (*device)->send(packet); });

  // Must exist before `start`, which may call back at once: the Windows device reads its ring
  // inside `start`, so packets or a loss can arrive before the loop runs.
  std::optional<forwarder::Failure> failure;
  (*device)->start(
      [&forwarder](std::span<const std::uint8_t> packet) { forwarder.receive(packet); },
      [&](forwarder::Failure lost) {
        // Kept until the loop has ended, where it becomes the exit code. A stop made before `run`
        // still counts: `run` then returns immediately.
        failure = std::move(lost);
        io.stop();
      });
  // SIGINT or SIGTERM stops the loop and leaves `failure` empty, which gives exit code 0.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&io](const asio::error_code&, int) { io.stop(); });
  forwarder::log(forwarder::LogLevel::info, "forwarding " + settings->deviceName + " to " +
                                                settings->proxy.address().to_string() + ":" +
                                                std::to_string(settings->proxy.port()));
  // Blocks until a signal or a lost device stops the loop; the pending signal wait alone keeps it
  // from running out of work.
  io.run();
  if (failure) return exitWith(*failure);
  // Ended on request.
  return 0;
}
