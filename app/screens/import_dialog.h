#pragma once

// The import dialog and the import it runs: the subscription API asked over HTTPS, the answer
// matched against the password, the profile stored.

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <optional>

#include "screens/widgets/buttons.h"
#include "screens/widgets/labels.h"
#include "screens/widgets/modal_sheet.h"

class QLabel;
class QLineEdit;

namespace tessaril::app {

class IconView;
class InputField;
class ProviderScope;

struct ImportOptions {
  // The subscription API's HTTPS origin (a build setting).
  QString baseUrl;
  // The whole exchange, up to the last byte of the body.
  std::chrono::milliseconds timeout{10000};
  // Extra trust anchors; tests trust their own certificate here and nowhere else.
  QList<QSslCertificate> caCertificates;
  // Trust caCertificates and nothing else, even when the list is empty.
  bool onlyGivenCertificates = false;
  std::chrono::milliseconds closeDelay{1000};

  ImportOptions();
};

// The largest answer of the subscription API that an import reads.
inline constexpr qint64 kMaxAnswerBytes = 1 << 20;

enum class ImportOutcome { success, noSubscription, importFailed, passwordMismatch };

// Localization key of an outcome.
QString outcomeKey(ImportOutcome outcome);

// The e-mail address as a URI component: UTF-8 bytes, all but A-Z a-z 0-9 - _ . ! ~ * ' ( )
// written as %XX with upper-case hex digits.
QByteArray encodeUriComponent(const QString& text);
QUrl subscriptionUrl(const QString& baseUrl, const QString& email);

// Fetches, matches and stores the profile and the e-mail address. Owns everything it uses, so it
// runs to its end even when the dialog that started it has closed.
QCoro::Task<ImportOutcome> importProfile(ProviderScope& scope, QString email, QString password,
                                         ImportOptions options);

// Modal dialog that imports the connection profile from the subscription API.
class ImportDialog : public ModalSheet {
  Q_OBJECT

 public:
  ImportDialog(ProviderScope& scope, QWidget* host, ImportOptions options = {});

  QLineEdit* emailEdit() const;
  QLineEdit* passwordEdit() const;
  Button* importButton() const { return _button; }
  BalancedLabel* messageLabel() const { return _message; }
  IconButton* closeButton() const { return _close; }
  bool isBusy() const { return _busy; }
  bool isSuccess() const { return _success; }

 protected:
  // The e-mail field, or the password field once the e-mail address is filled in.
  QWidget* firstFocus() const override;

 private:
  void _loadSavedEmail();
  void _import();
  void _setOutcome(ImportOutcome outcome, const QString& languageCode);
  void _refresh();

  ProviderScope& _scope;
  ImportOptions _options;
  IconView* _headerIcon;
  QLabel* _title;
  IconButton* _close;
  QLabel* _emailLabel;
  InputField* _email;
  QLabel* _passwordLabel;
  InputField* _password;
  BalancedLabel* _message;
  Button* _button;
  bool _busy = false;
  bool _success = false;
  std::optional<QString> _outcome;
  // Where the keyboard was when the import started; it goes back there with the outcome.
  QPointer<QWidget> _focusBeforeImport;
};

}  // namespace tessaril::app
