#pragma once

// The TUN adapter the forwarder serves, one packet at a time on the event loop's thread:
// Linux's /dev/net/tun (tun_device_posix.cpp) or Windows' Wintun (tun_device_win.cpp).

#include <asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "../failure.h"

namespace tessaril::forwarder {

class TunDevice {
 public:
  using Receive = std::function<void(std::span<const std::uint8_t>)>;
  using Lost = std::function<void(Failure)>;

  // Makes the adapter `name` with `mtu`; it goes away with the object (and with the process).
  // The failure's exit code names what went wrong (device, Wintun library, adapter).
  static Outcome<std::unique_ptr<TunDevice>> open(asio::io_context& io, const std::string& name,
                                                  std::uint32_t mtu);

  virtual ~TunDevice() = default;
  // Hands every packet that arrives to `receive` until the device fails, then calls `lost` once.
  virtual void start(Receive receive, Lost lost) = 0;
  // One packet to the system; dropped when the device has no room for it.
  virtual void send(std::span<const std::uint8_t> packet) = 0;
};

}  // namespace tessaril::forwarder
