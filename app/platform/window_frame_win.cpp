#include <windows.h>
#include <windowsx.h>
// After windows.h: the compositor's types only; its library is loaded when there is one.
#include <dwmapi.h>

#include "platform/window_frame.h"

namespace tessaril::app::platform {
namespace {

using ExtendFrameIntoClientArea = HRESULT(WINAPI*)(HWND, const MARGINS*);

// Looked up once. Systems without the compositor (and Wine without its library) go without the
// shadow; the library stays loaded for the rest of the run.
ExtendFrameIntoClientArea extendFrameIntoClientArea() {
  static const auto call = []() -> ExtendFrameIntoClientArea {
    HMODULE dll = LoadLibraryExW(L"dwmapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (dll == nullptr) return nullptr;
    return reinterpret_cast<ExtendFrameIntoClientArea>(
        reinterpret_cast<void*>(GetProcAddress(dll, "DwmExtendFrameIntoClientArea")));
  }();
  return call;
}

LRESULT hitCode(FrameHit hit) {
  switch (hit) {
    case FrameHit::caption:
      return HTCAPTION;
    case FrameHit::maximizeButton:
      return HTMAXBUTTON;
    case FrameHit::left:
      return HTLEFT;
    case FrameHit::top:
      return HTTOP;
    case FrameHit::right:
      return HTRIGHT;
    case FrameHit::bottom:
      return HTBOTTOM;
    case FrameHit::topLeft:
      return HTTOPLEFT;
    case FrameHit::topRight:
      return HTTOPRIGHT;
    case FrameHit::bottomLeft:
      return HTBOTTOMLEFT;
    case FrameHit::bottomRight:
      return HTBOTTOMRIGHT;
    case FrameHit::client:
      break;
  }
  return HTCLIENT;
}

// A maximised window with a sizing border is placed with that border beyond the screen's edges:
// its client area is kept to the work area, so nothing of the app leaves the screen or covers the
// taskbar.
void keepToWorkArea(HWND window, RECT& client) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  RECT inside;
  if (IntersectRect(&inside, &client, &monitor.rcWork)) client = inside;
}

}  // namespace

void attachNativeFrame(void* window, bool resizable) {
  const auto hwnd = static_cast<HWND>(window);
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  // The caption and system menu bring the taskbar's minimise, Alt+Space and Win+arrow snapping;
  // none of it is drawn, since the client area covers the frame.
  LONG_PTR framed = style | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
  framed = resizable ? framed | WS_THICKFRAME : framed & ~LONG_PTR(WS_THICKFRAME);
  if (framed != style) SetWindowLongPtrW(hwnd, GWL_STYLE, framed);
  // One pixel of frame inside the client area is what makes the compositor draw the shadow.
  if (const auto extend = extendFrameIntoClientArea()) {
    const MARGINS shadow{0, 0, 0, 1};
    (void)extend(hwnd, &shadow);
  }
  // The new styles take effect, and the client size is asked for again.
  SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
               SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER |
                   SWP_NOACTIVATE);
}

bool handleFrameMessage(void* message, const FrameHandlers& handlers, std::intptr_t* result) {
  const MSG& msg = *static_cast<const MSG*>(message);
  switch (msg.message) {
    case WM_NCCALCSIZE:
      if (msg.wParam == FALSE) return false;
      // The proposed window rectangle stays the client's: no frame, no caption drawn.
      if (IsZoomed(msg.hwnd)) {
        keepToWorkArea(msg.hwnd, reinterpret_cast<NCCALCSIZE_PARAMS*>(msg.lParam)->rgrc[0]);
      }
      *result = 0;
      return true;
    case WM_NCHITTEST: {
      if (!handlers.layout) return false;
      POINT point{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
      RECT client;
      if (!ScreenToClient(msg.hwnd, &point) || !GetClientRect(msg.hwnd, &client)) return false;
      *result = hitCode(frameHitAt(handlers.layout(), point.x, point.y, client.right, client.bottom,
                                   IsZoomed(msg.hwnd) != FALSE));
      return true;
    }
    // Over the maximise button the system would track and draw a button of its own: the app's
    // button acts instead, on release as buttons do.
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
      if (msg.wParam != HTMAXBUTTON) return false;
      *result = 0;
      return true;
    case WM_NCLBUTTONUP:
      if (msg.wParam != HTMAXBUTTON) return false;
      if (handlers.maximizeClicked) handlers.maximizeClicked();
      *result = 0;
      return true;
    // The app's button is not under the toolkit's pointer there: it is told when to show hover.
    case WM_NCMOUSEMOVE:
      if (handlers.maximizeHovered) {
        if (msg.wParam == HTMAXBUTTON) {
          TRACKMOUSEEVENT leave{sizeof leave, TME_LEAVE | TME_NONCLIENT, msg.hwnd, 0};
          TrackMouseEvent(&leave);
        }
        handlers.maximizeHovered(msg.wParam == HTMAXBUTTON);
      }
      return false;
    case WM_NCMOUSELEAVE:
      if (handlers.maximizeHovered) handlers.maximizeHovered(false);
      return false;
    default:
      return false;
  }
}

}  // namespace tessaril::app::platform
