// The Linux TUN device: /dev/net/tun, a layer-3 device without the packet information header,
// brought up with the MTU asked for, read through the event loop.

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "tun_device.h"

namespace tessaril::forwarder {

namespace {

// Packets read in one go before the loop serves others.
constexpr int kReadBatch = 64;

std::string systemError(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(asio::io_context& io, int descriptor) : device(io, descriptor), buffer(65535) {}

  void start(Receive receiver, Lost loser) override {
    receive = std::move(receiver);
    lost = std::move(loser);
    wait();
  }

  void send(std::span<const std::uint8_t> packet) override {
    // A full queue drops the packet; TCP sends it again.
    [[maybe_unused]] const auto written =
        ::write(device.native_handle(), packet.data(), packet.size());
  }

 private:
  void wait() {
    device.async_wait(
        asio::posix::descriptor_base::wait_read, [this](const asio::error_code& error) {
          if (error == asio::error::operation_aborted) return;
          if (error) {
            lost({ForwarderExit::deviceLost, "wait for the TUN device: " + error.message()});
            return;
          }
          readReady();
        });
  }

  void readReady() {
    for (int round = 0; round < kReadBatch; ++round) {
      const auto size = ::read(device.native_handle(), buffer.data(), buffer.size());
      if (size > 0) {
        receive(std::span(buffer.data(), static_cast<std::size_t>(size)));
        continue;
      }
      if (size < 0 && errno == EINTR) continue;
      if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      lost({ForwarderExit::deviceLost,
            size == 0 ? "the TUN device closed" : systemError("read the TUN device")});
      return;
    }
    wait();
  }

  asio::posix::stream_descriptor device;
  std::vector<std::uint8_t> buffer;
  Receive receive;
  Lost lost;
};

}  // namespace

Outcome<std::unique_ptr<TunDevice>> TunDevice::open(asio::io_context& io, const std::string& name,
                                                    std::uint32_t mtu) {
  const auto unavailable = [&](const std::string& what) {
    return failWith(ForwarderExit::deviceUnavailable, systemError(what));
  };
  if (name.empty() || name.size() >= IFNAMSIZ) {
    return failWith(ForwarderExit::deviceUnavailable,
                    "the TUN device name \"" + name + "\" is too long");
  }
  const int descriptor = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) return unavailable("open /dev/net/tun");
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(descriptor, TUNSETIFF, &request) < 0) {
    auto failure = unavailable("create TUN device " + name);
    ::close(descriptor);
    return failure;
  }
  // Only a descriptor attached to its device wakes the event loop: it is handed over after.
  auto device = std::make_unique<LinuxTun>(io, descriptor);

  // MTU and state are set through any socket of the interface's namespace.
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return unavailable("open a control socket");
  std::string problem;
  request.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(control, SIOCSIFMTU, &request) < 0) {
    problem = systemError("set the MTU of " + name);
  } else if (::ioctl(control, SIOCGIFFLAGS, &request) < 0) {
    problem = systemError("read the state of " + name);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(control, SIOCSIFFLAGS, &request) < 0) problem = systemError("bring up " + name);
  }
  ::close(control);
  if (!problem.empty()) return failWith(ForwarderExit::deviceUnavailable, problem);
  return std::unique_ptr<TunDevice>(std::move(device));
}

}  // namespace tessaril::forwarder
