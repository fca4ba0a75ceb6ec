#include "platform/window_frame.h"

// The window manager frames the window; the toolkit side moves and resizes it.

namespace tessaril::app::platform {

void attachNativeFrame(void*, bool) {}

bool handleFrameMessage(void*, const FrameHandlers&, std::intptr_t*) {
  return false;
}

}  // namespace tessaril::app::platform
