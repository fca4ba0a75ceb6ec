/*
 * Sorts a point of the window into a resize edge, the maximise button, a caption or the client,
 * using plain integers and no system types. frameHitAt tests in that order, with edge bits from
 * frameEdgesAt, and the first match wins where areas overlap.
 */
#include "platform/window_frame.h"

namespace tessaril::app::platform {

unsigned frameEdgesAt(int x, int y, int width, int height, int grip) {
  unsigned edges = 0;
  // With a width of 100 and a grip of 8, x from 0 to 7 is left and from 92 is right.
  if (x < grip) edges |= kLeftEdge;
  if (x >= width - grip) edges |= kRightEdge;
  if (y < grip) edges |= kTopEdge;
  if (y >= height - grip) edges |= kBottomEdge;
  return edges;
}

FrameHit frameHitAt(const FrameLayout& layout, int x, int y, int width, int height,
                    bool maximized) {
  if (!maximized && layout.grip > 0) {
    switch (frameEdgesAt(x, y, width, height, layout.grip)) {
      case kLeftEdge:
        return FrameHit::left;
      case kTopEdge:
        return FrameHit::top;
      case kRightEdge:
        return FrameHit::right;
      case kBottomEdge:
        return FrameHit::bottom;
      case kTopEdge | kLeftEdge:
        return FrameHit::topLeft;
      case kTopEdge | kRightEdge:
        return FrameHit::topRight;
      case kBottomEdge | kLeftEdge:
        return FrameHit::bottomLeft;
      case kBottomEdge | kRightEdge:
        return FrameHit::bottomRight;
      default:
        break;  // none, or a window narrower than its two grips
    }
  }
  if (layout.maximizeButton.contains(x, y)) return FrameHit::maximizeButton;
  // Tested before the captions they lie on, or pressing a control would drag the window.
  for (const auto& control : layout.controls) {
    if (control.contains(x, y)) return FrameHit::client;
  }
  for (const auto& caption : layout.captions) {
    if (caption.contains(x, y)) return FrameHit::caption;
  }
  return FrameHit::client;
}

}  // namespace tessaril::app::platform
