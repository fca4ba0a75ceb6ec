#pragma once

// The native frame of the app's frameless window. On Windows the window keeps its own title bar
// and look, yet has what every framed window has: the taskbar button minimises it, Win+arrow snaps
// it, Alt+Space opens its system menu, its edges resize it, the maximise button offers the snap
// layouts and the compositor draws its shadow. Elsewhere the window manager's own behaviour stays.
// Qt-free: the Windows cross build compiles this unit without Qt.

#include <cstdint>
#include <functional>
#include <vector>

namespace tessaril::app::platform {

// A rectangle of the window in its client coordinates, in native pixels; right and bottom are
// outside it. Empty (the default) holds no point.
struct FrameRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// The window's edges, as bits.
enum FrameEdge : unsigned {
  kLeftEdge = 1,
  kTopEdge = 2,
  kRightEdge = 4,
  kBottomEdge = 8,
};

// The edges within `grip` pixels of (x, y) in a window of `width` × `height`: a frameless window
// is resized by dragging its outermost pixels, as a framed one is by its border.
unsigned frameEdgesAt(int x, int y, int width, int height, int grip);

// Where the window's own title bar and its buttons lie, as the toolkit knows them.
struct FrameLayout {
  std::vector<FrameRect> captions;  // what moves the window (the title bar, a setup page)
  std::vector<FrameRect> controls;  // controls on them, which act as their own
  FrameRect maximizeButton;         // empty without one
  int grip = 0;                     // the resize border; 0 when the size is fixed
};

enum class FrameHit {
  client,
  caption,
  maximizeButton,
  left,
  top,
  right,
  bottom,
  topLeft,
  topRight,
  bottomLeft,
  bottomRight,
};

// What (x, y) of a window of `width` × `height` is: a resize edge (not while maximised), the
// maximise button, a caption outside its controls, or the client.
FrameHit frameHitAt(const FrameLayout& layout, int x, int y, int width, int height, bool maximized);

// What the toolkit side answers and does for the frame's messages.
struct FrameHandlers {
  std::function<FrameLayout()> layout;
  std::function<void()> maximizeClicked;
  std::function<void(bool)> maximizeHovered;  // the pointer came onto or left the button
};

// Windows: gives `window` (a top-level HWND) the styles of a resizable (or fixed-size) framed
// window and the compositor's shadow, its client area still covering all of it. Fails soft: what
// the system lacks (the compositor) is left out. Elsewhere nothing.
void attachNativeFrame(void* window, bool resizable);

// Windows: answers a message (an MSG) of a window given to attachNativeFrame that concerns its
// frame (client size, hit test, clicks on the maximise button); true with `result` set when it
// did. False for every other message, and always elsewhere.
bool handleFrameMessage(void* message, const FrameHandlers& handlers, std::intptr_t* result);

}  // namespace tessaril::app::platform
