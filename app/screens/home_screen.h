#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>

#include "core/theme/app_theme.h"
#include "models/ss_profile.h"
#include "models/vpn_connection_state.h"
#include "screens/import_dialog.h"
#include "screens/widgets/buttons.h"
#include "screens/widgets/focus_ring.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/surfaces.h"
#include "screens/widgets/window_dragger.h"

class QLabel;
class QScrollArea;
class QScrollBar;
class QVariantAnimation;
class QVBoxLayout;

namespace tessaril::app {

class ProviderScope;

// Colours the home screen fixes on itself, whatever the theme.
namespace home_colors {
inline const QColor kAccent{0x7C, 0x3A, 0xED};
inline const QColor kGrey{0x88, 0x96, 0xAB};
inline const QColor kOrange{0xFF, 0x98, 0x00};
inline const QColor kGreen{0x00, 0xC8, 0x53};
inline const QColor kRed{0xDC, 0x26, 0x26};
}  // namespace home_colors

// The colour that carries the connection state on the button, its rings and arcs.
QColor stateColor(VpnStatus status, bool profileReady);
// HH:MM:SS with at least two hour digits and no upper bound.
QString formatConnectionDuration(std::chrono::microseconds duration);
bool isProfileReady(const SsProfilePtr& profile);

// The two open arcs that spin around the button while connecting or disconnecting.
class ArcPainter {
 public:
  explicit ArcPainter(QColor color) : _color(color) {}
  void paint(QPainter& canvas, QSizeF size) const;
  bool shouldRepaint(const ArcPainter& previous) const { return previous._color != _color; }
  QColor color() const { return _color; }

 private:
  QColor _color;
};

// The layered round connection button: pulsing ring, spinning arcs, fixed ring, glowing disc.
class ConnectionButton : public QWidget {
  Q_OBJECT
 public:
  explicit ConnectionButton(QWidget* parent = nullptr);
  void setState(VpnStatus status, bool profileReady);
  // The page colour behind the button: it paints its own background, so an animation frame
  // repaints only the button and not the screen behind it.
  void setBackground(const QColor& color);
  void setRotation(qreal value);
  void setPulse(qreal value);
  QColor color() const { return _arcs.color(); }
  bool isClickable() const { return _clickable; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  // Space and Enter press the button, as a click does.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QPixmap _disc() const;
  VpnStatus _status = VpnStatus::disconnected;
  bool _clickable = false;
  QColor _background;
  ArcPainter _arcs{home_colors::kGrey};
  qreal _rotation = 0;
  qreal _pulse = 0;
  mutable QPixmap _discCache;
  mutable QColor _discCacheColor;
};

class LangButton : public QAbstractButton {
  Q_OBJECT

 public:
  LangButton(const QString& label, QWidget* parent = nullptr);
  void setActive(bool active);
  bool isActive() const { return _active; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool _active = false;
};

// The app's own title bar: theme switch, languages, window buttons; drags the window.
class TitleBar : public QWidget {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> toggleTheme;
    std::function<void(const QString&)> setLocale;
  };
  TitleBar(Actions actions, QWidget* parent = nullptr);
  void setState(const AppTheme& theme, bool dark, const QString& languageCode);

  IconButton* themeButton() const { return _theme; }
  LangButton* langButton(const QString& code) const;
  IconButton* minimizeButton() const { return _min; }
  IconButton* maximizeButton() const { return _max; }
  IconButton* closeButton() const { return _close; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  IconButton* _windowButton(const QString& icon, std::function<void()> tap,
                            const QColor& hoverColor = {});
  void _toggleMaximized();
  void _syncMaximizeIcon();

  Actions _actions;
  QColor _background;
  IconButton* _theme;
  LangButton* _langs[3];
  IconButton* _min;
  IconButton* _max;
  IconButton* _close;
  QPointer<QWidget> _watchedWindow;
};

// The connection time with digits of equal width: every digit is centred in a cell as wide as
// the widest digit.
class TimeText : public QWidget {
  Q_OBJECT

 public:
  explicit TimeText(QWidget* parent);
  void setText(const QString& text, const QColor& color);
  QString text() const { return _text; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal _cellWidth(QChar ch) const;
  QString _text;
  QColor _color;
};

// One row of the server card: grey label at the start, value at the end, cut with an ellipsis.
class InfoRow : public QWidget {
  Q_OBJECT

 public:
  explicit InfoRow(QWidget* parent);
  void set(const QString& label, const QString& value, bool last, const AppTheme& theme);
  QString summary() const { return _label + QLatin1Char('=') + _value; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _label, _value;
  bool _last = false;
  const AppTheme* _theme = nullptr;
};

// The main screen: title bar, connection button, status, hint, error box, connection time,
// server card, and the import and settings buttons. Rebuilt from the state holders it watches.
class HomeScreen : public QWidget {
  Q_OBJECT
 public:
  explicit HomeScreen(ProviderScope& scope, QWidget* parent = nullptr);
  ~HomeScreen() override;

  // Widgets the tests look at.
  TitleBar* titleBar() const { return _titleBar; }
  ConnectionButton* connectionButton() const { return _button; }
  QLabel* statusLabel() const { return _status; }
  QLabel* hintLabel() const { return _hint; }
  QWidget* errorBox() const { return _errorBox; }
  QLabel* errorLabel() const { return _errorText; }
  IconButton* errorCloseButton() const { return _errorClose; }
  QWidget* statsCard() const { return _stats; }
  QWidget* serverCard() const { return _server; }
  Button* importButton() const { return _import; }
  Button* settingsButton() const { return _settings; }
  QVariantAnimation* rotationController() const { return _rotationController; }
  QVariantAnimation* pulseController() const { return _pulseController; }
  QString timeText() const;
  QStringList serverRows() const;
  QScrollBar* scrollBar() const { return _scrollBar; }
  // Where the import dialog asks from now on (a test's API stand-in); the build's API until set.
  void setImportOptions(ImportOptions options) { _importOptions = std::move(options); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Made once: the title bar, the scrolling column and its blocks from top to bottom.
  void _build();
  void _buildColumn(QVBoxLayout* outer);
  void _buildBrand();
  void _buildConnectionButton();
  void _buildStatusText();
  void _buildErrorBox();
  void _buildStats();
  void _buildServerInfo();
  void _buildButtons();
  // Brings every block in line with the state holders.
  void _rebuild();
  void _restylePage(const AppTheme& theme);
  void _restyleBrand(const AppTheme& theme);
  void _restyleConnectionButton(const AppTheme& theme, VpnStatus status, bool ready);
  void _restyleStatusText(const AppTheme& theme, VpnStatus status, bool ready, const QString& lang);
  void _restyleErrorBox(const AppTheme& theme, const std::optional<QString>& error);
  void _restyleStats(const AppTheme& theme, const VpnConnectionState& state);
  void _restyleServerInfo(const AppTheme& theme, const SsProfilePtr& profile, const QString& lang);
  void _restyleButtons(const AppTheme& theme, const QString& lang);
  void _respaceColumn();
  void _updateAnimations(VpnStatus status);
  void _openImport();
  void _openSettings();
  void _placeScrollBar();

  ProviderScope& _scope;
  QVariantAnimation* _rotationController;
  QVariantAnimation* _pulseController;
  QColor _page;
  TitleBar* _titleBar = nullptr;
  QScrollArea* _scroll = nullptr;
  QScrollBar* _scrollBar = nullptr;
  QWidget* _column = nullptr;
  QVBoxLayout* _columnLayout = nullptr;
  IconView* _brandIcon = nullptr;
  QLabel* _brandText = nullptr;
  ConnectionButton* _button = nullptr;
  QLabel* _status = nullptr;
  QLabel* _hint = nullptr;
  Card* _errorBox = nullptr;
  IconView* _errorIcon = nullptr;
  QLabel* _errorText = nullptr;
  IconButton* _errorClose = nullptr;
  Card* _stats = nullptr;
  IconView* _statsIcon = nullptr;
  TimeText* _timeText = nullptr;
  Card* _server = nullptr;
  InfoRow* _serverRows[4] = {};
  Button* _import = nullptr;
  Button* _settings = nullptr;
  std::optional<ImportOptions> _importOptions;  // unset: the build's, read when the dialog opens
};

}  // namespace tessaril::app
