#pragma once

// The home screen, the app's main screen once the service is ready.

#include <QColor>
#include <QStringList>
#include <QWidget>
#include <optional>

#include "core/theme/app_theme.h"
#include "models/ss_profile.h"
#include "models/vpn_connection_state.h"
#include "screens/connection_button.h"
#include "screens/import_dialog.h"
#include "screens/title_bar.h"
#include "screens/widgets/buttons.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/surfaces.h"

class QLabel;
class QScrollArea;
class QScrollBar;
class QTimeLine;
class QVariantAnimation;
class QVBoxLayout;

namespace tessaril::app {

class IconView;
class InfoRow;
class ProviderScope;
class TimeText;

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
  // The headline above the error text, in the user's language; hidden for unknown errors.
  BalancedLabel* errorHeadlineLabel() const { return _errorHeadline; }
  IconButton* errorCloseButton() const { return _errorClose; }
  QWidget* statsCard() const { return _stats; }
  QWidget* serverCard() const { return _server; }
  Button* importButton() const { return _import; }
  Button* settingsButton() const { return _settings; }
  QVariantAnimation* rotationController() const { return _rotationController; }
  QTimeLine* pulseController() const { return _pulseController; }
  QString timeText() const;
  // "↓ 1.2 MB/s  ↑ 830 KB/s" under the time while the service reports them; hidden otherwise.
  QLabel* rateLabel() const { return _rateText; }
  QStringList serverRows() const;
  QScrollBar* scrollBar() const { return _scrollBar; }
  // Where the import dialog asks from now on (a test's API stand-in); the build's API until set.
  void setImportOptions(ImportOptions options) { _importOptions = std::move(options); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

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
  VpnConnectionState _connectionState() const;
  void _connectionChanged();
  void _rebuild();
  void _restylePage(const AppTheme& theme);
  void _restyleBrand(const AppTheme& theme);
  void _restyleConnectionButton(const AppTheme& theme, const VpnConnectionState& state, bool ready,
                                const QString& lang);
  void _restyleStatusText(const AppTheme& theme, const VpnConnectionState& state, bool ready,
                          const QString& lang);
  void _restyleErrorBox(const AppTheme& theme, const std::optional<QString>& error,
                        const QString& lang);
  void _restyleStats(const AppTheme& theme, const VpnConnectionState& state);
  // The rates are asked for only while they can be seen: window shown, tunnel up.
  void _updateRates();
  void _restyleServerInfo(const AppTheme& theme, const SsProfilePtr& profile, const QString& lang);
  void _restyleButtons(const AppTheme& theme, const QString& lang);
  void _respaceColumn();
  void _updateAnimations(VpnStatus status);
  void _openImport();
  void _openSettings();
  void _placeScrollBar();

  ProviderScope& _scope;
  QVariantAnimation* _rotationController;
  QTimeLine* _pulseController;
  std::optional<VpnConnectionState> _shown;  // the state the screen was last restyled for
  bool _onScreen = false;
  bool _focusPlaced = false;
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
  BalancedLabel* _errorHeadline = nullptr;
  QLabel* _errorText = nullptr;
  IconButton* _errorClose = nullptr;
  Card* _stats = nullptr;
  IconView* _statsIcon = nullptr;
  TimeText* _timeText = nullptr;
  QLabel* _rateText = nullptr;
  Card* _server = nullptr;
  InfoRow* _serverRows[4] = {};
  Button* _import = nullptr;
  Button* _settings = nullptr;
  std::optional<ImportOptions> _importOptions;  // unset: the build's, read when the dialog opens
};

}  // namespace tessaril::app
