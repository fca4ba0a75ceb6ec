#pragma once

// Drives the real app as a user does: the real window (shell, setup gate, home screen, import
// dialog) over the real state holders, with real clicks and key presses through Qt's test API.
// Shared by the end-to-end tests, the demo's headless walk and the benchmark.

#include <QString>
#include <chrono>
#include <functional>
#include <memory>

#include "models/vpn_connection_state.h"

namespace tessaril::app {
class HomeScreen;
class ProviderScope;
class TessarilApp;
}  // namespace tessaril::app

namespace tessaril::e2e {

// The English text of a message key, as the app shows it in English.
QString englishText(const char* key);

// Runs the event loop until `done` holds or `timeout` passes; returns whether it held.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

class AppDriver {
 public:
  // The app keeps its settings and key under `dataDir`; texts in `language`.
  explicit AppDriver(const QString& dataDir, const QString& language = QStringLiteral("en"));
  ~AppDriver();
  AppDriver(const AppDriver&) = delete;
  AppDriver& operator=(const AppDriver&) = delete;

  app::ProviderScope& scope() { return *_scope; }
  app::TessarilApp& window() { return *_window; }
  // The home screen once the setup gate let it through; nullptr until then.
  app::HomeScreen* home() const;
  bool waitForHome(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Opens the import dialog with its button, types both fields, presses import and waits for
  // the outcome; returns the message the dialog shows. After a success the dialog closes itself.
  // `whileShown` runs once the outcome is on screen, before the dialog closes.
  QString importProfile(const QString& email, const QString& password,
                        const std::function<void(const QString&)>& whileShown = {});
  // Clicks the connection button, then waits until the status is `until`.
  bool clickConnection(app::VpnStatus until,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

  app::VpnStatus status() const;
  QString statusText() const;
  QString errorText() const;  // the home screen's error box, empty when hidden
  QString timeText() const;
  // The window as a PNG.
  bool screenshot(const QString& file);

 private:
  QString _language;
  std::unique_ptr<app::ProviderScope> _scope;
  std::unique_ptr<app::TessarilApp> _window;
};

}  // namespace tessaril::e2e
