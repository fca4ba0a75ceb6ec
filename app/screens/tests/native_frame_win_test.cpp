// The app's window as the system sees it, on the windows platform plugin (under Wine on an X
// server): the styles of a framed window, the answers of its hit test, the system commands.
#include <windows.h>

#include <QCoroTimer>
#include <QToolTip>

#include "screens/home_screen.h"
#include "screens/title_bar.h"
#include "ui_fixture.h"
#include "window.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeTest;
using testing::waitUntil;

QCoro::Task<Expected<bool>> yes() {
  co_await QCoro::sleepFor(1ms);
  co_return true;
}
QCoro::Task<bool> connected() {
  co_await QCoro::sleepFor(1ms);
  co_return true;
}

class NativeFrameTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    ASSERT_EQ(QGuiApplication::platformName(), "windows");
    GateBackend backend;
    backend.ensureReady = yes;
    backend.install = yes;
    backend.start = yes;
    backend.connect = connected;
    app = std::make_unique<TessarilApp>(*scope, backend);
    applyWindowOptions(*app);
    app->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    ASSERT_TRUE(waitUntil([&] { return app->gate()->homeScreen() != nullptr; }));
    titleBar = app->findChild<TitleBar*>();
    ASSERT_NE(titleBar, nullptr);
    ASSERT_TRUE(waitUntil([&] { return titleBar->isVisible(); }));
    hwnd = reinterpret_cast<HWND>(app->winId());
  }
  void TearDown() override {
    if (app) app->hide();  // a shown window keeps quit() from returning under Wine
    app.reset();
    ScopeTest::TearDown();
  }

  // The system's hit test at a point of `widget` (its own logical coordinates).
  LRESULT hitTest(const QWidget* widget, QPoint at) const {
    const qreal ratio = app->devicePixelRatioF();
    const QPoint inWindow = widget->mapTo(app.get(), at);
    POINT point{LONG(inWindow.x() * ratio), LONG(inWindow.y() * ratio)};
    ClientToScreen(hwnd, &point);
    return SendMessageW(hwnd, WM_NCHITTEST, 0, MAKELPARAM(point.x, point.y));
  }

  std::unique_ptr<TessarilApp> app;
  TitleBar* titleBar = nullptr;
  HWND hwnd = nullptr;
};

TEST_F(NativeFrameTest, TheWindowHasAFramedWindowsStylesAndItsClientAreaCoversTheFrame) {
  const LONG_PTR style = GetWindowLongPtrW(hwnd, GWL_STYLE);
  for (const LONG_PTR bit :
       {WS_CAPTION, WS_THICKFRAME, WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_SYSMENU}) {
    EXPECT_EQ(style & bit, bit) << std::hex << bit;
  }
  RECT outer, client;
  ASSERT_TRUE(GetWindowRect(hwnd, &outer));
  ASSERT_TRUE(GetClientRect(hwnd, &client));
  EXPECT_EQ(client.right, outer.right - outer.left);
  EXPECT_EQ(client.bottom, outer.bottom - outer.top);
  const qreal ratio = app->devicePixelRatioF();
  EXPECT_EQ(client.right, qRound(app->width() * ratio));
  EXPECT_EQ(client.bottom, qRound(app->height() * ratio));
}

TEST_F(NativeFrameTest, HitTestOfTheTitleBarItsButtonsTheBodyAndTheEdges) {
  const QWidget* body = app->gate()->homeScreen();
  const QWidget* minimize = titleBar->minimizeButton();
  const QWidget* maximize = titleBar->maximizeButton();
  const QWidget* theme = titleBar->themeButton();
  // Between the languages and the window buttons: the bar itself.
  const QPoint emptyBar(titleBar->width() / 2, titleBar->height() / 2);
  struct Case {
    const char* what;
    const QWidget* widget;
    QPoint at;
    LRESULT hit;
  };
  const Case cases[] = {
      {"title bar", titleBar, emptyBar, HTCAPTION},
      {"theme button", theme, theme->rect().center(), HTCLIENT},
      {"minimise button", minimize, minimize->rect().center(), HTCLIENT},
      {"maximise button", maximize, maximize->rect().center(), HTMAXBUTTON},
      {"body", body, body->rect().center(), HTCLIENT},
      {"left edge", app.get(), {1, app->height() / 2}, HTLEFT},
      {"top edge over the title bar", app.get(), {app->width() / 2, 1}, HTTOP},
      {"bottom right corner", app.get(), {app->width() - 2, app->height() - 2}, HTBOTTOMRIGHT},
  };
  for (const auto& c : cases) EXPECT_EQ(hitTest(c.widget, c.at), c.hit) << c.what;
}

TEST_F(NativeFrameTest, TheMaximiseButtonsClickOnTheFrameMaximisesAndRestores) {
  const QPoint centre = titleBar->maximizeButton()->rect().center();
  for (const bool maximized : {true, false}) {
    ASSERT_EQ(hitTest(titleBar->maximizeButton(), centre), HTMAXBUTTON);
    SendMessageW(hwnd, WM_NCLBUTTONDOWN, HTMAXBUTTON, 0);
    SendMessageW(hwnd, WM_NCLBUTTONUP, HTMAXBUTTON, 0);
    EXPECT_TRUE(waitUntil([&] { return app->isMaximized() == maximized; })) << maximized;
    EXPECT_EQ(IsZoomed(hwnd) != FALSE, maximized);
    if (!maximized) continue;
    // The app fills the maximised window, whose client area is kept to the work area's size: the
    // system gives the window its sizing border beyond the screen's edges. (Where it lies is the
    // system's: Windows puts that border beyond the edges; Wine, without a window manager, puts
    // the window at the work area's corner, so its client area sits the border's width inside.)
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &monitor));
    RECT client;
    ASSERT_TRUE(GetClientRect(hwnd, &client));
    EXPECT_EQ(client.right, monitor.rcWork.right - monitor.rcWork.left);
    EXPECT_EQ(client.bottom, monitor.rcWork.bottom - monitor.rcWork.top);
    const qreal ratio = app->devicePixelRatioF();
    EXPECT_TRUE(waitUntil([&] { return qRound(app->width() * ratio) == client.right; }));
    EXPECT_EQ(qRound(app->height() * ratio), client.bottom);
  }
}

// Over the maximise button the pointer is on the system's frame: the button still shows its
// tooltip, and hides it when the pointer leaves.
TEST_F(NativeFrameTest, TheMaximiseButtonsTooltipShowsOnTheFrame) {
  const QString tip = titleBar->maximizeButton()->toolTip();
  ASSERT_FALSE(tip.isEmpty());
  SendMessageW(hwnd, WM_NCMOUSEMOVE, HTMAXBUTTON, 0);
  EXPECT_TRUE(waitUntil([&] { return QToolTip::isVisible() && QToolTip::text() == tip; }));
  SendMessageW(hwnd, WM_NCMOUSELEAVE, 0, 0);
  EXPECT_TRUE(waitUntil([] { return !QToolTip::isVisible(); }));
}

TEST_F(NativeFrameTest, TheSystemsMinimiseCommandMinimises) {
  // What a click on the taskbar button sends.
  SendMessageW(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsIconic(hwnd));
  EXPECT_TRUE(waitUntil([&] { return app->isMinimized(); }));
}

}  // namespace
}  // namespace tessaril::app
