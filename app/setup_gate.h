#pragma once

// The setup gate, the window's first screen, and what it asks of the installer and the control
// channel.

#include <qcoro/qcorotask.h>

#include <QColor>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "models/failure.h"
#include "screens/widgets/buttons.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/surfaces.h"

class QLabel;
class QStackedLayout;

namespace tessaril::app {

class HomeScreen;
class IconView;
class ProviderScope;
class Spinner;
class WindowButtons;

// What the setup gate asks of the installer and the control channel client. Normally the
// scope's own objects; tests give fakes.
struct GateBackend {
  std::function<QCoro::Task<Expected<bool>>()> ensureReady;
  std::function<QCoro::Task<Expected<bool>>()> install;
  std::function<QCoro::Task<Expected<bool>>()> start;
  std::function<QCoro::Task<bool>()> connect;
  std::chrono::milliseconds retryDelay{2000};

  static GateBackend fromScope(ProviderScope& scope);
};

// The first screen: makes sure the service runs and the control channel is open, offers the
// one-time installation otherwise, then shows the home screen for good.
class ServiceGate : public QWidget {
  Q_OBJECT

 public:
  ServiceGate(ProviderScope& scope, GateBackend backend, QWidget* parent = nullptr);

  bool isChecking() const { return _checking; }
  bool isInstalling() const { return _installing; }
  const std::optional<QString>& error() const { return _error; }
  // nullptr until the service is ready.
  HomeScreen* homeScreen() const { return _home; }
  Button* installButton() const { return _install; }
  BalancedLabel* descriptionLabel() const { return _description; }
  QWidget* errorBox() const { return _errorBox; }
  QLabel* errorLabel() const { return _errorText; }
  // The headline above the error text, in the user's language.
  BalancedLabel* errorHeadlineLabel() const { return _errorHeadline; }
  QWidget* currentPage() const;
  QWidget* checkingPage() const { return _checkingPage; }
  QWidget* setupPage() const { return _setupPage; }
  // Minimise and close over the setup screens (the home screen has its own title bar).
  WindowButtons* windowButtons() const { return _windowButtons; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QCoro::Task<void> _checkService();
  QCoro::Task<void> _installService();
  void _build();
  void _rebuild();

  ProviderScope& _scope;
  GateBackend _backend;
  bool _checking = true;
  bool _installing = false;
  std::optional<QString> _error;

  QStackedLayout* _pages;
  QWidget* _checkingPage;
  Spinner* _spinner;
  QWidget* _setupPage;
  IconView* _shield;
  QLabel* _brand;
  QLabel* _tagline;
  BalancedLabel* _description;
  Card* _errorBox;
  BalancedLabel* _errorHeadline;
  QLabel* _errorText;
  Button* _install;
  WindowButtons* _windowButtons;
  HomeScreen* _home = nullptr;
  QColor _page;
};

}  // namespace tessaril::app
