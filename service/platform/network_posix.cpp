#include "network.h"

namespace tessaril::platform {

struct NetworkChangeWatch::Impl {};

// Nothing to register with: the health watch's tick follows the network here.
NetworkChangeWatch::NetworkChangeWatch(std::function<void()> /*changed*/) {}

NetworkChangeWatch::~NetworkChangeWatch() = default;

}  // namespace tessaril::platform
