/*
 * Drives the gate that stands between the start of the app and its home screen. A check asks
 * whether the service is ready and then opens the control channel, with one retry; success leads
 * to the home screen and anything else to the setup page, whose button runs install, start and
 * connect. FakeBackend supplies the scripted answers, so they are set before makeGate, and
 * settled() waits until neither a check nor an installation is running. One test puts a local TCP
 * server behind the real channel instead. The last ones look at the main window around the gate:
 * its options, resize edges, position and change of theme.
 */
#include <QCoroTimer>
#include <QCursor>
#include <QGraphicsEffect>
#include <QLabel>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>

#include "core/l10n.h"
#include "screens/home_screen.h"
#include "screens/window_buttons.h"
#include "ui_fixture.h"
#include "window.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeTest;
using testing::waitUntil;

// Scripted installer and control channel answers; counts the calls.
struct FakeBackend {
  // The defaults describe a computer without the service, where an installation would work. A test
  // that sets nothing ends on the setup page.
  Expected<bool> ensureReady = false;
  Expected<bool> install = true;
  Expected<bool> start = true;
  // The index is the number of connect calls since the fake was made, not since the last click, so
  // a test that installs several times has to fill in the places already used.
  std::vector<bool> connects;  // one answer per call; false once they run out
  int ensureReadyCalls = 0, installCalls = 0, startCalls = 0, connectCalls = 0;

  // The functions keep a pointer to this object and read its fields when called. A test may
  // therefore change an answer between two clicks without building a new gate.
  GateBackend backend() {
    GateBackend b;
    b.ensureReady = [this] { return answer(ensureReady, ensureReadyCalls); };
    b.install = [this] { return answer(install, installCalls); };
    b.start = [this] { return answer(start, startCalls); };
    b.connect = [this] { return connectAnswer(this); };
    // Short, so that the tests of the second attempt do not have to wait long.
    b.retryDelay = 50ms;
    return b;
  }

  // Takes the value by copy, because a coroutine goes on after its caller's expression has ended.
  // The pause makes the answer arrive in a later turn of the event loop, which lets tests see the
  // checking and busy states first.
  static QCoro::Task<Expected<bool>> answerAfterTurn(Expected<bool> value) {
    co_await QCoro::sleepFor(1ms);
    co_return value;
  }
  // Not a coroutine itself: the count goes up and the answer is copied during the call, so neither
  // reference is needed afterwards.
  QCoro::Task<Expected<bool>> answer(const Expected<bool>& value, int& calls) {
    ++calls;
    return answerAfterTurn(value);
  }
  static QCoro::Task<bool> connectAnswer(FakeBackend* self) {
    // The place in the list is taken before the pause, so calls that overlap still get different
    // answers. With {false, true}, call 0 gives false, call 1 true and call 2 false again.
    const int i = self->connectCalls++;
    co_await QCoro::sleepFor(1ms);
    co_return i < int(self->connects.size()) && self->connects[std::size_t(i)];
  }
};

class GateTest : public ScopeTest {
 protected:
  // The fake's answers, and the language if it matters, must be set before this call. The gate
  // belongs to the window, which is a plain widget without a layout, so the gate gets its size by
  // hand.
  ServiceGate* makeGate() {
    gate = new ServiceGate(*scope, fake.backend(), window.get());
    gate->resize(window->size());
    window->show();
    return gate;
  }
  // False means the wait ran out, so callers assert it before they look at the page.
  bool settled() {
    return waitUntil([this] { return !gate->isChecking() && !gate->isInstalling(); });
  }
  FakeBackend fake;
  ServiceGate* gate = nullptr;
};

TEST_F(GateTest, RunningServiceGoesStraightToHome) {
  fake.ensureReady = true;
  fake.connects = {true};
  makeGate();
  // No event has been processed since the gate was made, so the check cannot have ended yet.
  EXPECT_EQ(gate->currentPage(), gate->checkingPage());
  ASSERT_TRUE(settled());
  EXPECT_TRUE(scope->serviceReadyProvider().value());
  ASSERT_NE(gate->homeScreen(), nullptr);
  EXPECT_EQ(gate->currentPage(), gate->homeScreen());
  EXPECT_EQ(fake.ensureReadyCalls, 1);
  EXPECT_EQ(fake.installCalls, 0);
}

// A check that hangs can be left by the mouse: minimise and close over the setup screens, gone
// once the home screen (with its own title bar) shows.
TEST_F(GateTest, SetupScreensHaveMinimiseAndClose) {
  fake.ensureReady = true;
  fake.connects = {true};
  // Before the gate: waiting for the language would give the check time to finish.
  setLocale("en");
  makeGate();
  WindowButtons* buttons = gate->windowButtons();
  ASSERT_EQ(gate->currentPage(), gate->checkingPage());
  EXPECT_TRUE(buttons->isVisibleTo(gate));
  // The setup screens offer no maximise, so the pointer is null and must not be used there.
  EXPECT_EQ(buttons->maximizeButton(), nullptr);
  EXPECT_EQ(buttons->closeButton()->accessibleName(), "Close");
  EXPECT_EQ(buttons->minimizeButton()->toolTip(), "Minimize");
  // Compares the right corners, so the test does not depend on how wide the buttons are.
  EXPECT_EQ(buttons->geometry().topRight(), gate->rect().topRight());
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->currentPage(), gate->homeScreen());
  EXPECT_FALSE(buttons->isVisibleTo(gate));
}

TEST_F(GateTest, CloseOverTheSetupScreenClosesTheWindow) {
  makeGate();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(window->isVisible());
  QTest::mouseClick(gate->windowButtons()->closeButton(), Qt::LeftButton);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(GateTest, ChannelRefusedTwiceShowsSetupWithoutMessage) {
  fake.ensureReady = true;
  // One check tries the channel twice. After two refusals the user gets the setup page without a
  // message, unlike a refusal after an installation, which is reported.
  fake.connects = {false, false};
  makeGate();
  ASSERT_TRUE(settled());
  EXPECT_EQ(fake.connectCalls, 2);
  EXPECT_EQ(gate->currentPage(), gate->setupPage());
  EXPECT_FALSE(gate->error().has_value());
  EXPECT_FALSE(gate->errorBox()->isVisibleTo(gate));
}

TEST_F(GateTest, SecondConnectAttemptSucceeds) {
  fake.ensureReady = true;
  fake.connects = {false, true};
  makeGate();
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->currentPage(), gate->homeScreen());
}

// A service that is not there is an ordinary finding and not an error, so the page shows no error
// box.
TEST_F(GateTest, NotInstalledShowsSetupAndFollowsTheLanguage) {
  makeGate();
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->currentPage(), gate->setupPage());
  EXPECT_TRUE(gate->installButton()->isEnabled());
  EXPECT_FALSE(gate->errorBox()->isVisibleTo(gate));
  EXPECT_EQ(gate->installButton()->text(), QString::fromUtf8("インストール"));
  setLocale("en");
  EXPECT_EQ(gate->installButton()->text(), "Install");
  EXPECT_TRUE(gate->descriptionLabel()->text().contains("needs to be installed.<br>"));
  // With no service to talk to, the channel must not be tried.
  EXPECT_EQ(fake.connectCalls, 0);
}

TEST_F(GateTest, SetupTextLeavesNoLoneWordOnALine) {
  setLocale("en");
  makeGate();
  ASSERT_TRUE(settled());
  // The default size of the window and its smallest one, as ShellWindowOptions checks them.
  for (const QSize size : {QSize(420, 680), QSize(380, 600)}) {
    window->resize(size);
    gate->resize(size);
    // Lets the layout settle, since the lines are read as they are shown at the new width.
    QTest::qWait(1);
    const QStringList lines = testing::shownLines(gate->descriptionLabel());
    EXPECT_GE(lines.size(), 4);  // three paragraphs, the last one wrapped
    for (const QString& line : lines) {
      // A single word left over at the end of a paragraph would be a line with a count of 1.
      EXPECT_GE(line.split(' ', Qt::SkipEmptyParts).size(), 2)
          << size.width() << ": " << qPrintable(line);
    }
  }
}

TEST_F(GateTest, SetupScreenBackgroundMovesTheWindow) {
  makeGate();
  ASSERT_TRUE(settled());
  const QPoint before = window->pos();
  // Above the shield: the page's own background, and a grip inside the column's box too.
  for (const QPoint grip : {QPoint(10, 10), QPoint(gate->width() / 2, 40)}) {
    QWidget* under = gate->setupPage()->childAt(grip);
    QWidget* target = under != nullptr ? under : gate->setupPage();
    // Mouse events use the coordinates of the widget that receives them, so the point is converted
    // from the page's.
    const QPoint start = target->mapFrom(gate->setupPage(), grip);
    const QPoint moved = window->pos();
    QTest::mousePress(target, Qt::LeftButton, {}, start);
    QTest::mouseMove(target, start + QPoint(30, 15));
    QTest::mouseRelease(target, Qt::LeftButton, {}, start + QPoint(30, 15));
    // The window follows the pointer by the same distance. The start is read again for each grip,
    // because the first drag has already moved the window.
    EXPECT_EQ(window->pos(), moved + QPoint(30, 15));
  }
  EXPECT_NE(window->pos(), before);
}

TEST_F(GateTest, InstallationOutcomes) {
  struct Case {
    const char* name;
    Expected<bool> install, start;
    bool connect;
    std::optional<QString> error;
  };
  // A step that answers false and one that fails with an error lead to the same short message,
  // which names the step. The text of the Failure is not what the page shows.
  const Case cases[] = {
      {"install refused", false, true, true, "Install failed"},
      {"install broke", fail(Failure::general("cannot write script")), true, true,
       "Install failed"},
      {"start refused", true, false, true, "Service start failed"},
      {"start broke", true, fail(Failure::general("sc missing")), true, "Service start failed"},
      {"channel refused", true, true, false, "IPC connect failed"},
  };
  makeGate();
  ASSERT_TRUE(settled());
  setLocale("zh");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.install = c.install;
    fake.start = c.start;
    // Fills the places of earlier connect calls so that the next call reads the wanted answer.
    // After one call the list is {false, c.connect}, and the next index is 1. Further calls run
    // past the end and get false.
    fake.connects.assign(std::size_t(fake.connectCalls), false);
    fake.connects.push_back(c.connect);
    QTest::mouseClick(gate->installButton(), Qt::LeftButton);
    // Checked right after the click: the answers need an event loop turn, so the busy state is
    // still there, and the message of the round before must already be gone.
    EXPECT_TRUE(gate->isInstalling());
    EXPECT_FALSE(gate->installButton()->isEnabled());
    EXPECT_TRUE(gate->installButton()->isBusy());
    EXPECT_FALSE(gate->errorBox()->isVisibleTo(gate));
    ASSERT_TRUE(settled());
    EXPECT_EQ(gate->error(), c.error);
    EXPECT_EQ(gate->errorLabel()->text(), *c.error);  // English in every language
    // The headline is translated while the message under it stays as it is.
    EXPECT_EQ(gate->errorHeadlineLabel()->plainText(), t("errSetupFailed", "zh"));
    EXPECT_TRUE(gate->errorBox()->isVisibleTo(gate));
    EXPECT_TRUE(gate->installButton()->isEnabled());
    EXPECT_FALSE(scope->serviceReadyProvider().value());
  }
  // The same gate recovers after five failures; nothing of them may block a later success.
  fake.install = true;
  fake.start = true;
  fake.connects.assign(std::size_t(fake.connectCalls), false);
  fake.connects.push_back(true);
  QTest::mouseClick(gate->installButton(), Qt::LeftButton);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(scope->serviceReadyProvider().value());
  EXPECT_EQ(gate->currentPage(), gate->homeScreen());
}

TEST_F(GateTest, BrokenCheckEndsAndSaysSo) {
  // A Failure differs from a plain false: false means not installed and shows no message, while a
  // check that broke is reported, and the button stays usable.
  fake.ensureReady = fail(Failure::platform("sc: not found"));
  makeGate();
  ASSERT_TRUE(settled());
  EXPECT_EQ(gate->currentPage(), gate->setupPage());
  EXPECT_EQ(gate->error(), std::optional<QString>("Service start failed"));
  EXPECT_TRUE(gate->installButton()->isEnabled());
}

TEST_F(GateTest, RealControlChannelDrivesTheHomeScreen) {
  QTcpServer service;
  ASSERT_TRUE(service.listen(QHostAddress::LocalHost, 0));
  // The scope takes its options when it is made, so a new port needs a new scope, and the old
  // window has to go before the old scope.
  window.reset();
  scope.reset();
  options.ipc.port = service.serverPort();
  scope = std::make_unique<ProviderScope>(options);
  window = std::make_unique<QWidget>();
  window->resize(420, 680);
  GateBackend backend = GateBackend::fromScope(*scope);
  // Only the question about the service is scripted; the connection itself goes through the scope
  // to the server above.
  backend.ensureReady = [] { return FakeBackend::answerAfterTurn(true); };  // "the service runs"
  gate = new ServiceGate(*scope, backend, window.get());
  window->show();
  ASSERT_TRUE(waitUntil([&] { return gate->homeScreen() != nullptr; }));
  ASSERT_TRUE(waitUntil([&] { return service.hasPendingConnections(); }));
  // From here the test plays the service: what it writes to this socket reaches the home screen
  // through the real channel.
  QTcpSocket* peer = service.nextPendingConnection();
  HomeScreen* home = gate->homeScreen();
  // The line break ends the message; without it the client would wait for more.
  peer->write("{\"type\":\"stateChanged\",\"vpn_state\":\"connected\"}\n");
  ASSERT_TRUE(
      waitUntil([&] { return home->statusLabel()->text() == QString::fromUtf8("接続済み"); }));
  EXPECT_TRUE(home->statsCard()->isVisibleTo(home));
  // The reason sent along with the state turns up in the error box, and the time card goes away
  // with the tunnel.
  peer->write(
      "{\"type\":\"stateChanged\",\"vpn_state\":\"disconnected\",\"reason\":\"proxy core "
      "exited\"}\n");
  ASSERT_TRUE(waitUntil([&] { return home->errorBox()->isVisibleTo(home); }));
  EXPECT_TRUE(home->errorLabel()->text().contains("proxy core exited"));
  EXPECT_FALSE(home->statsCard()->isVisibleTo(home));
}

TEST_F(GateTest, ShellWindowOptions) {
  TessarilApp app(*scope, fake.backend());
  applyWindowOptions(app);
  EXPECT_EQ(app.windowTitle(), "Tessaril VPN");
  EXPECT_EQ(app.size(), QSize(420, 680));
  EXPECT_EQ(app.minimumSize(), QSize(380, 600));
  // Qt's value for no upper limit, so the window can grow freely.
  EXPECT_EQ(app.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  EXPECT_TRUE(app.windowFlags() & Qt::FramelessWindowHint);
  const QList<QSize> iconSizes = app.windowIcon().availableSizes();
  for (const int size : {16, 24, 32, 48, 256}) {
    EXPECT_TRUE(iconSizes.contains(QSize(size, size))) << size;
  }
  // Applying the options again has to bring a maximised window back to normal.
  app.showMaximized();
  applyWindowOptions(app);
  EXPECT_FALSE(app.isMaximized());
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  // A size below the minimum is raised to it: 100 by 100 becomes at least 380 by 600.
  app.resize(100, 100);
  EXPECT_GE(app.width(), 380);
  EXPECT_GE(app.height(), 600);
}

// Pixels count from 0, so 419 is the last column of 420. A point 2 pixels in still grips the edge
// and one 5 pixels in does not, and near a corner both edges come together so that the window can
// be resized diagonally.
TEST(Shell, ResizeEdgesOfTheFramelessWindow) {
  const QSize size(420, 680);
  EXPECT_EQ(TessarilApp::resizeEdgesAt({200, 300}, size), Qt::Edges());
  EXPECT_EQ(TessarilApp::resizeEdgesAt({0, 300}, size), Qt::LeftEdge);
  EXPECT_EQ(TessarilApp::resizeEdgesAt({419, 300}, size), Qt::RightEdge);
  EXPECT_EQ(TessarilApp::resizeEdgesAt({200, 2}, size), Qt::TopEdge);
  EXPECT_EQ(TessarilApp::resizeEdgesAt({418, 678}, size), Qt::RightEdge | Qt::BottomEdge);
  EXPECT_EQ(TessarilApp::resizeEdgesAt({5, 5}, size), Qt::Edges());
}

TEST_F(GateTest, ShellCentresOnThePointersScreenAndCrossFadesThemes) {
  fake.ensureReady = true;
  fake.connects = {true};
  TessarilApp app(*scope, fake.backend());
  applyWindowOptions(app);
  // The pointer may be on no screen at all, and then the primary one is used. The centre is that
  // of the available area, without the taskbar.
  const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (screen == nullptr) screen = QGuiApplication::primaryScreen();
  EXPECT_EQ(app.geometry().center(), screen->availableGeometry().center());
  app.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&app));
  ASSERT_TRUE(waitUntil([&] { return app.gate()->homeScreen() != nullptr; }));
  // Counts labels directly on the window that carry a graphics effect, which is how the picture of
  // the old theme is recognised.
  auto overlays = [&app] {
    int n = 0;
    for (QLabel* l : app.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
      if (l->graphicsEffect() != nullptr) ++n;
    }
    return n;
  };
  scope->themeModeProvider().toggle();
  EXPECT_EQ(overlays(), 1);  // the old picture, fading out over the new theme
  // The picture must also be removed once it has faded, or one would stay behind with each change
  // of theme.
  ASSERT_TRUE(waitUntil([&] { return overlays() == 0; }, 1000));
}

}  // namespace
}  // namespace tessaril::app
