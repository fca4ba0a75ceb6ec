#include "screens/import_dialog.h"

#include <tessaril/build_settings.h>

#include <QCoroNetworkReply>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>

#include "core/l10n.h"
#include "models/subscription_answer.h"
#include "providers/providers.h"
#include "screens/widgets/icon.h"
#include "screens/widgets/input_field.h"

namespace tessaril::app {

ImportOptions::ImportOptions() : baseUrl(QString::fromUtf8(settings::kApiBaseUrl)) {
  // A build that names its API's certificate trusts that one alone (read when a dialog opens, so
  // a local test API may make it fresh); an unreadable file then trusts nothing.
  const QString caFile = QString::fromUtf8(settings::kApiCaFile);
  if (!caFile.isEmpty()) {
    caCertificates = QSslCertificate::fromPath(caFile);
    onlyGivenCertificates = true;
  }
}

QString outcomeKey(ImportOutcome outcome) {
  switch (outcome) {
    case ImportOutcome::success:
      return QStringLiteral("importSuccess");
    case ImportOutcome::noSubscription:
      return QStringLiteral("noSubscription");
    case ImportOutcome::passwordMismatch:
      return QStringLiteral("passwordMismatch");
    case ImportOutcome::importFailed:
      break;
  }
  return QStringLiteral("importFailed");
}

QByteArray encodeUriComponent(const QString& text) {
  // Qt leaves A-Z a-z 0-9 - . _ ~ alone; the component form also keeps ! * ' ( ).
  return text.toUtf8().toPercentEncoding("!*'()");
}

QUrl subscriptionUrl(const QString& baseUrl, const QString& email) {
  QByteArray url = baseUrl.toUtf8();
  while (url.endsWith('/')) url.chop(1);
  url += "/api/subscription/status?email=" + encodeUriComponent(email);
  return QUrl::fromEncoded(url, QUrl::StrictMode);
}

QCoro::Task<ImportOutcome> importProfile(ProviderScope& scope, QString email, QString password,
                                         ImportOptions options) {
  const QUrl url = subscriptionUrl(options.baseUrl, email);
  // The password decides the match on our side, but the address and the answer are private too:
  // never over plain HTTP, except to a stand-in on this machine.
  const bool loopback = QHostAddress(url.host()).isLoopback() || url.host() == "localhost";
  if (url.scheme() != "https" && !(url.scheme() == "http" && loopback)) {
    co_return ImportOutcome::importFailed;
  }
  // The reply may finish inside abort(), called from the deadline's own signal, and resume this
  // coroutine there: the manager, its reply and the timer must outlive that call, so they go
  // with the next turn of the event loop instead of with this frame.
  auto* nam = new QNetworkAccessManager;
  auto* deadline = new QTimer(nam);
  const std::unique_ptr<QObject, void (*)(QObject*)> release(nam,
                                                             [](QObject* o) { o->deleteLater(); });
  QNetworkRequest request(url);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  if (options.onlyGivenCertificates || !options.caCertificates.isEmpty()) {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setCaCertificates(options.caCertificates);
    request.setSslConfiguration(conf);
  }
  QNetworkReply* reply = nam->get(request);
  // The limit covers the whole exchange, not just a silent stretch of it.
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
  deadline->start(options.timeout);
  // An answer is a few hundred bytes; a server that sends more than a mebibyte is not one to
  // keep in memory, whatever its length header promised.
  auto tooLarge = std::make_shared<bool>(false);
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, tooLarge](qint64 received, qint64 total) {
                     if (received <= kMaxAnswerBytes && total <= kMaxAnswerBytes) return;
                     *tooLarge = true;
                     reply->abort();
                   });
  co_await reply;
  deadline->stop();
  if (*tooLarge) co_return ImportOutcome::importFailed;

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status == 404) co_return ImportOutcome::noSubscription;
  if (status != 200 || reply->error() != QNetworkReply::NoError)
    co_return ImportOutcome::importFailed;

  const Expected<QString> text =
      decodeBody(reply->readAll(), reply->header(QNetworkRequest::ContentTypeHeader).toByteArray());
  if (!text) co_return ImportOutcome::importFailed;
  const Expected<std::optional<QJsonObject>> match = findConnection(*text, password);
  if (!match) co_return ImportOutcome::importFailed;
  if (!match->has_value()) co_return ImportOutcome::passwordMismatch;
  Expected<SsProfile> profile = SsProfile::fromApi(**match, email);
  if (!profile) co_return ImportOutcome::importFailed;
  if (!profile->isValid()) co_return ImportOutcome::passwordMismatch;

  const Expected<void> saved = co_await scope.profileProvider().save(std::move(*profile));
  if (!saved) co_return ImportOutcome::importFailed;
  co_await scope.storageProvider().saveEmail(email);
  co_return ImportOutcome::success;
}

// --- ImportDialog ---------------------------------------------------------------------------

ImportDialog::ImportDialog(ProviderScope& scope, QWidget* host, ImportOptions options)
    : ModalSheet(host, 400), _scope(scope), _options(std::move(options)) {
  setObjectName(QStringLiteral("importDialog"));
  QWidget* card = body();
  auto* col = new QVBoxLayout(card);
  col->setContentsMargins(24, 20, 16, 24);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setSpacing(10);
  _headerIcon = new IconView(QStringLiteral("download"), 24, card);
  _title = new QLabel(card);
  _close = new IconButton(QStringLiteral("close"), QSize(32, 32), 18, card);
  connect(_close, &QAbstractButton::clicked, this, &QWidget::close);
  header->addWidget(_headerIcon);
  header->addWidget(_title, 1);
  header->addWidget(_close);
  col->addLayout(header);
  col->addSpacing(16);

  auto* fields = new QVBoxLayout;
  fields->setContentsMargins(0, 0, 8, 0);
  fields->setSpacing(0);
  _emailLabel = new QLabel(card);
  _email = new InputField(QStringLiteral("email-outline"), card);
  _email->edit()->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  _passwordLabel = new QLabel(card);
  _password = new InputField(QStringLiteral("key-variant"), card);
  _password->edit()->setEchoMode(QLineEdit::Password);
  _password->edit()->setStyleSheet(QStringLiteral(
      "QLineEdit{background:transparent;border:none;lineedit-password-character:8226}"));
  _message = new BalancedLabel(card);
  _message->setObjectName(QStringLiteral("message"));
  _button = new Button(Button::Variant::filled, card);
  connect(_button, &QAbstractButton::clicked, this, [this] { _import(); });
  connect(_password->edit(), &QLineEdit::returnPressed, this, [this] {
    if (_button->isEnabled()) _button->click();
  });

  fields->addWidget(_emailLabel);
  fields->addSpacing(8);
  fields->addWidget(_email);
  fields->addSpacing(16);
  fields->addWidget(_passwordLabel);
  fields->addSpacing(8);
  fields->addWidget(_password);
  fields->addSpacing(14);
  fields->addWidget(_message);
  fields->addSpacing(14);
  fields->addWidget(_button);
  col->addLayout(fields);

  connect(&_scope.localeProvider(), &LocaleNotifier::changed, this, [this] { _refresh(); });
  connect(&_scope.themeModeProvider(), &ThemeModeNotifier::changed, this, [this] { _refresh(); });
  _refresh();
  _loadSavedEmail();
}

QLineEdit* ImportDialog::emailEdit() const {
  return _email->edit();
}
QLineEdit* ImportDialog::passwordEdit() const {
  return _password->edit();
}

QWidget* ImportDialog::firstFocus() const {
  return _email->edit()->text().isEmpty() ? _email->edit() : _password->edit();
}

void ImportDialog::_loadSavedEmail() {
  QPointer<ImportDialog> self(this);
  _scope.storageProvider().loadEmail().then([self](const Expected<std::optional<QString>>& email) {
    if (self && email && email->has_value() && !(*email)->isEmpty()) {
      self->_email->edit()->setText(**email);
      // The address is there: the user's next step is the password.
      if (self->window()->focusWidget() == self->_email->edit()) {
        self->_password->edit()->setFocus(Qt::OtherFocusReason);
      }
    }
  });
}

void ImportDialog::_import() {
  const QString email = _email->edit()->text().trimmed();
  const QString password = _password->edit()->text().trimmed();
  const QString lang = _scope.localeProvider().value();
  if (email.isEmpty() || password.isEmpty()) return;
  // The busy button gives up the focus; left to the toolkit it would pass to the close cross, and
  // the user's next Space would close the dialog. The sheet holds it meanwhile and ignores keys.
  _focusBeforeImport = window()->focusWidget();
  if (isAncestorOf(_focusBeforeImport)) setFocus(Qt::OtherFocusReason);
  _busy = true;
  _success = false;
  _outcome.reset();
  _refresh();
  QPointer<ImportDialog> self(this);
  importProfile(_scope, email, password, _options).then([self, lang](ImportOutcome outcome) {
    // A closed dialog drops the outcome; the profile was stored all the same.
    if (self) self->_setOutcome(outcome, lang);
  });
}

void ImportDialog::_setOutcome(ImportOutcome outcome, const QString& languageCode) {
  _outcome = t(outcomeKey(outcome), languageCode);
  _success = outcome == ImportOutcome::success;
  _busy = false;
  _refresh();
  if (_focusBeforeImport != nullptr && isAncestorOf(_focusBeforeImport) &&
      window()->focusWidget() == this) {
    _focusBeforeImport->setFocus(Qt::OtherFocusReason);
  }
  if (_success) {
    QTimer::singleShot(_options.closeDelay, this, &QWidget::close);
  }
}

void ImportDialog::_refresh() {
  const QString lang = _scope.localeProvider().value();
  const AppTheme& theme = AppTheme::of(_scope.themeModeProvider().value() == ThemeMode::dark);
  setTheme(theme);
  _headerIcon->setColor(theme.colors.primary);
  _title->setText(t(QStringLiteral("importTitle"), lang));
  applyTextStyle(_title, theme.text.titleLarge);
  _close->setIconColor(theme.hintText);
  for (auto [label, key] :
       {std::pair{_emailLabel, "emailLabel"}, std::pair{_passwordLabel, "passwordLabel"}}) {
    label->setText(t(QString::fromLatin1(key), lang));
    applyTextStyle(label, TextStyle{14, 600, 0, 0, theme.mainText});
  }
  _email->setTheme(theme);
  _email->edit()->setPlaceholderText(t(QStringLiteral("emailHint"), lang));
  _password->setTheme(theme);
  _password->edit()->setPlaceholderText(t(QStringLiteral("passwordHint"), lang));
  _message->setVisible(_outcome.has_value());
  _message->setPlainText(_outcome.value_or(QString()));
  applyTextStyle(_message,
                 TextStyle{14, 500, 0, 0, _success ? theme.successText : theme.errorText});
  _button->setTheme(theme);
  _button->setText(t(QStringLiteral("importBtn"), lang));
  _button->setBusy(_busy);
}

}  // namespace tessaril::app
