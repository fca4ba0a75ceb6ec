/*
 * Turns calls from test code into synthetic clicks and key events on the live window, and reads
 * results back from its widgets or from the connection provider. Waiting goes through waitUntil,
 * which turns the event loop while it polls a condition, so the app can make progress on the same
 * thread. The provider scope is built first and the window over it. The home screen stays null
 * until the setup gate lets it through, so callers wait for it before they import or connect.
 */
#include "app_driver.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "core/l10n.h"
#include "providers/providers.h"
#include "screens/home_screen.h"
#include "screens/import_dialog.h"
#include "window.h"

namespace tessaril::e2e {

using namespace tessaril::app;

QString englishText(const char* key) {
  return app::t(QString::fromLatin1(key), QStringLiteral("en"));
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  QElapsedTimer timer;
  timer.start();
  // The condition is asked before the clock, so one that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    if (timer.elapsed() > timeout.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
  }
  return true;
}

namespace {

// Types text key by key; QTest::keyClicks only knows ASCII, so every character goes as the text
// of its own key event, the way an input method delivers it.
void type(QLineEdit* edit, const QString& text) {
  edit->setFocus();
  for (const QChar ch : text) {
    QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(ch), Qt::NoModifier);
  }
}

// The import dialog on screen, if one is.
ImportDialog* openDialog(TessarilApp& window) {
  for (ImportDialog* d : window.findChildren<ImportDialog*>()) {
    if (d->isVisible()) return d;
  }
  return nullptr;
}

}  // namespace

AppDriver::AppDriver(const QString& dataDir, const QString& language) : _language(language) {
  ProviderOptions options;
  options.storage.settingsFile = dataDir + QStringLiteral("/settings.ini");
  options.storage.keyFile = dataDir + QStringLiteral("/key");
  _scope = std::make_unique<ProviderScope>(options);
  // Set before the window exists, so its first texts are already in this language.
  _scope->localeProvider().setLocale(language);
  _window = std::make_unique<TessarilApp>(*_scope);
  _window->resize(420, 680);
  _window->show();
}

AppDriver::~AppDriver() {
  // The window was built over the scope, so it has to go first.
  _window.reset();
  _scope.reset();
}

HomeScreen* AppDriver::home() const {
  return _window->gate()->homeScreen();
}

bool AppDriver::waitForHome(std::chrono::milliseconds timeout) {
  return waitUntil([this] { return home() != nullptr && home()->isVisible(); }, timeout);
}

QString AppDriver::importProfile(const QString& email, const QString& password,
                                 const std::function<void(const QString&)>& whileShown) {
  if (home() == nullptr) return QStringLiteral("(no home screen)");
  QTest::mouseClick(home()->importButton(), Qt::LeftButton);
  ImportDialog* dialog = nullptr;
  if (!waitUntil([&] { return (dialog = openDialog(*_window)) != nullptr; })) {
    return QStringLiteral("(the import dialog did not open)");
  }
  // Typed keys add to what the field holds, so an address already there must be removed first.
  dialog->emailEdit()->clear();
  type(dialog->emailEdit(), email);
  type(dialog->passwordEdit(), password);
  QTest::mouseClick(dialog->importButton(), Qt::LeftButton);
  // Becomes null when the dialog is deleted, which can happen during the waits below because a
  // successful import closes it. The raw pointer may be used only after this one was checked.
  QPointer<ImportDialog> alive(dialog);
  QString message;
  waitUntil(
      [&] {
        if (!alive) return true;
        // Copied on each poll, so the text outlives the dialog.
        message = dialog->messageLabel()->text();
        return !dialog->isBusy() && !message.isEmpty();
      },
      std::chrono::seconds(15));
  if (whileShown && alive) whileShown(message);
  // Without success the dialog is closed here; after success it gets three seconds to go by
  // itself.
  if (alive && !dialog->isSuccess()) {
    QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
  } else {
    waitUntil([&] { return openDialog(*_window) == nullptr; }, std::chrono::seconds(3));
  }
  return message;
}

bool AppDriver::clickConnection(VpnStatus until, std::chrono::milliseconds timeout) {
  if (home() == nullptr) return false;
  QTest::mouseClick(home()->connectionButton(), Qt::LeftButton);
  if (!waitUntil([&] { return status() == until; }, timeout)) return false;
  // The screen follows the state holder on its own turn of the event loop.
  return waitUntil([&] { return statusText() == t(vpnStatusName(until), _language); });
}

VpnStatus AppDriver::status() const {
  return _scope->connectionProvider().value()->status();
}

QString AppDriver::statusText() const {
  return home() ? home()->statusLabel()->text() : QString();
}

QString AppDriver::errorText() const {
  return home() && home()->errorBox()->isVisible() ? home()->errorLabel()->text() : QString();
}

QString AppDriver::timeText() const {
  return home() ? home()->timeText() : QString();
}

bool AppDriver::screenshot(const QString& file) {
  // Pending events run first, so the picture shows their effect.
  QCoreApplication::processEvents();
  return _window->grab().save(file, "PNG");
}

}  // namespace tessaril::e2e
