#pragma once

// What the widget tests share: waiting on the event loop, reading shown lines, a fixture with an
// isolated scope.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "isolated_scope.h"
#include "screens/home_screen.h"

namespace tessaril::app::testing {

// Runs the event loop until `done` holds or `timeoutMs` passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

// The lines a word-wrapped label shows: its text (rich text reduced to its line breaks) wrapped
// at the label's width in its font.
inline QStringList shownLines(const QLabel* label) {
  QString text = label->text();
  if (label->textFormat() == Qt::RichText) {
    text.replace("<br>", "\n").remove(QRegularExpression("<[^>]*>"));
  }
  QStringList lines;
  for (const QString& paragraph : text.split('\n')) {
    QTextLayout layout(paragraph, label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      line.setLineWidth(label->contentsRect().width());
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  return lines;
}

// A root scope over a private settings store, with the control channel pointed at a closed
// loopback port, and a window to host screens and dialogs.
class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    options = isolatedOptions(dir, runner);
    scope = std::make_unique<ProviderScope>(options);
    window = std::make_unique<QWidget>();
    window->resize(420, 680);
    // Let the holders load their (empty) stored values before a test sets its own.
    scope->themeModeProvider();
    scope->localeProvider();
    scope->profileProvider();
    QTest::qWait(20);
  }

  void TearDown() override {
    window.reset();
    scope.reset();
  }

  void setProfile(qint64 port, const QString& method = QStringLiteral("AES-256-CFB")) {
    bool done = false;
    scope->profileProvider()
        .save(SsProfile("203.0.113.7", port, "secret", method, "user@example.com"))
        .then([&done](const Expected<void>& r) {
          EXPECT_TRUE(r.has_value());
          done = true;
        });
    ASSERT_TRUE(waitUntil([&] { return done; }));
  }

  void setLocale(const QString& code) {
    scope->localeProvider().setLocale(code);
    QTest::qWait(1);
  }

  // Publishes a state as the VPN controller would.
  void publish(VpnStatus status, std::chrono::microseconds duration = {},
               std::optional<QString> error = std::nullopt, VpnHealing healing = VpnHealing::none) {
    emit scope->vpnServiceProvider().stateChanged(
        std::make_shared<const VpnConnectionState>(status, duration, std::move(error), healing));
  }

  QTemporaryDir dir;
  RefusingRunner runner;
  ProviderOptions options;
  std::unique_ptr<ProviderScope> scope;
  std::unique_ptr<QWidget> window;
};

// The home screen filling the test window, shown and active (so it takes the keyboard focus).
class HomeTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    home = new HomeScreen(*scope, window.get());
    home->resize(window->size());
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
  }
  HomeScreen* home = nullptr;
};

}  // namespace tessaril::app::testing
