/*
 * Checks the subscription import from end to end: request encoding, body decoding, the outcome of
 * an answer, and the dialog that starts it. A small HTTP server in the test process gives back one
 * canned reply and notes the request targets it saw. The fixture points the import options at that
 * server and its certificate, so requests pass through the real network and TLS code. Server,
 * import and dialog share one thread, so a test sets the reply, starts an import and then waits
 * with events running. Results are read from the scope's providers, the recorded targets or the
 * widgets.
 */
#include "screens/import_dialog.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>

#include "core/l10n.h"
#include "models/subscription_answer.h"
#include "ui_fixture.h"

namespace tessaril::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopeTest;
using testing::waitUntil;

struct Reply {
  int status = 200;
  // An empty value leaves the header out of the response altogether.
  QByteArray contentType = "application/json";
  QByteArray body;
  // The request is still read and recorded, but nothing is written and the connection stays open,
  // so only the client's own timeout can end the import.
  bool silent = false;
};

// HTTPS on 127.0.0.1 with a test-only certificate (made once with
//   openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 36500
//     -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1)
// that only these tests trust. It is built in rather than made per run so that the Windows build
// needs no openssl program.
//
// Wine's schannel cannot serve TLS from a certificate and key handed to Qt (its key import fails).
// Under Wine the tests therefore run behind scripts/tls-front, which ends TLS on the host with the
// same certificate and passes the plain bytes on: TESSARIL_TEST_TLS_FRONT holds its port and the
// file this server writes its own port to. The client side stays the system's TLS.
class SubscriptionServer : public QObject {
 public:
  SubscriptionServer() {
    QFile certFile(":/test-tls/cert.pem"), keyFile(":/test-tls/key.pem");
    EXPECT_TRUE(certFile.open(QIODevice::ReadOnly) && keyFile.open(QIODevice::ReadOnly));
    cert = QSslCertificate(certFile.readAll());
    // Two words, a port and a file path, select the plain TCP server; any other count, including
    // an unset variable, makes this process serve TLS itself. The split is on spaces, so the path
    // cannot contain one.
    const QStringList front =
        qEnvironmentVariable("TESSARIL_TEST_TLS_FRONT").split(' ', Qt::SkipEmptyParts);
    if (front.size() == 2) {
      _server = std::make_unique<QTcpServer>();
    } else {
      auto tls = std::make_unique<QSslServer>();
      QSslConfiguration conf;
      conf.setLocalCertificate(cert);
      conf.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
      tls->setSslConfiguration(conf);
      _server = std::move(tls);
    }
    // Connected before listen() so that no connection is missed. The loop empties the queue, as
    // several connections may be pending when the slot runs.
    connect(_server.get(), &QTcpServer::pendingConnectionAvailable, this, [this] {
      while (QTcpSocket* s = _server->nextPendingConnection()) _serve(s);
    });
    // Port 0 lets the system pick a free one, so the number is known only after listen() succeeds.
    EXPECT_TRUE(_server->listen(QHostAddress::LocalHost, 0));
    _port = _server->serverPort();
    // Behind the front there are two ports. This server's own goes into the file for the front to
    // connect to, then _port is replaced by the front's: with "4430 /tmp/p", baseUrl() ends in
    // 4430 whatever port was picked above.
    if (front.size() == 2) {
      QFile portFile(front[1]);
      EXPECT_TRUE(portFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
      portFile.write(QByteArray::number(_port));
      _port = front[0].toUShort();
    }
  }

  QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(_port); }

  // Read when a request is complete, not when the server is built, so a test can change it between
  // imports.
  Reply reply;
  QList<QByteArray> targets;  // request targets as they arrived
  QSslCertificate cert;

 private:
  void _serve(QTcpSocket* socket) {
    // Sockets live until this object goes, even after they disconnect. Since _buffers is keyed by
    // socket address, this also means a new connection cannot take the address of an old one and
    // inherit its bytes.
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
      // TCP may deliver a request in pieces, so bytes are gathered per socket until the blank line
      // that ends the headers. A request body is not waited for.
      QByteArray& buf = _buffers[socket];
      buf += socket->readAll();
      if (!buf.contains("\r\n\r\n")) return;
      // The second word of "GET /path HTTP/1.1" is the target. It is recorded before the silent
      // check, so unanswered requests count too.
      targets << buf.split(' ').value(1);
      if (reply.silent) return;
      QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " X\r\n";
      if (!reply.contentType.isEmpty()) out += "Content-Type: " + reply.contentType + "\r\n";
      out += "Content-Length: " + QByteArray::number(reply.body.size()) +
             "\r\nConnection: close\r\n\r\n" + reply.body;
      // disconnectFromHost() closes only after the written bytes have gone out, so even a body of
      // a mebibyte arrives whole.
      socket->write(out);
      socket->disconnectFromHost();
    });
  }
  std::unique_ptr<QTcpServer> _server;
  quint16 _port = 0;  // where clients connect
  std::map<QTcpSocket*, QByteArray> _buffers;
};

class ImportTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // The server comes first because its port and certificate fill the options below.
    server = std::make_unique<SubscriptionServer>();
    options.baseUrl = server->baseUrl();
    options.caCertificates = {server->cert};
    // A successful dialog closes itself after this delay. It is short to keep the tests quick, yet
    // must leave waitUntil() time to see the end of the busy state while the dialog still exists.
    options.closeDelay = 100ms;
  }
  void TearDown() override {
    server.reset();
    ScopeTest::TearDown();
  }

  // Turns the asynchronous import into a plain call. The fallback value is reached only when the
  // wait has already recorded a failure, so a test that expects importFailed does not pass because
  // of a hang.
  ImportOutcome run(const QString& email, const QString& password) {
    std::optional<ImportOutcome> outcome;
    importProfile(*scope, email, password, options).then([&outcome](ImportOutcome o) {
      outcome = o;
    });
    EXPECT_TRUE(waitUntil([&] { return outcome.has_value(); }, 15000));
    return outcome.value_or(ImportOutcome::importFailed);
  }

  std::unique_ptr<SubscriptionServer> server;
  ImportOptions options;
};

TEST(ImportEncoding, EmailIsAUriComponentWithUpperCaseHex) {
  // The second case holds the characters that stay as they are. "ü" is encoded by its UTF-8 bytes
  // C3 BC, not by its code point FC.
  const std::pair<const char*, const char*> cases[] = {
      {"a+b@example.com", "a%2Bb%40example.com"},
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"x y/z?&=#%", "x%20y%2Fz%3F%26%3D%23%25"},
      {"ü", "%C3%BC"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(encodeUriComponent(QString::fromUtf8(in)), out) << in;
  // Guards against a second encoding by QUrl: "+" must come out as %2B, neither as a bare plus,
  // which many servers read as a space, nor as %252B.
  EXPECT_EQ(subscriptionUrl("https://api.example", "a+b@c.d").toEncoded(),
            "https://api.example/api/subscription/status?email=a%2Bb%40c.d");
}

TEST(ImportDecoding, BodyFollowsTheContentType) {
  const QByteArray utf8 = QString::fromUtf8("é").toUtf8();
  EXPECT_EQ(*decodeBody(utf8, "application/json"), QString::fromUtf8("é"));
  EXPECT_EQ(*decodeBody(utf8, "text/plain; charset=utf-8"), QString::fromUtf8("é"));
  // Without a charset only the JSON type means UTF-8. Plain text or no type falls back to Latin-1,
  // where the two bytes C3 A9 become the two characters "Ã©".
  EXPECT_EQ(*decodeBody(utf8, "text/plain"), QString::fromLatin1(utf8));
  EXPECT_EQ(*decodeBody(utf8, ""), QString::fromLatin1(utf8));
  // A named charset beats the JSON default: the single byte E9 is "é" in Latin-1 but would be
  // broken UTF-8.
  EXPECT_EQ(*decodeBody("\xE9", "application/json; charset=ISO-8859-1"), QString::fromUtf8("é"));
  EXPECT_FALSE(decodeBody("x", "application/json; charset=no-such-set").has_value());
  // A body cut inside its last character is not valid either: the part read would lose the rest.
  const QByteArray cut = "{\"a\":\"\xE6\x9D\xB1\xE4";
  // E6 9D B1 is one whole character; E4 opens another three-byte one whose last two bytes are
  // missing.
  EXPECT_FALSE(decodeBody(cut, "application/json").has_value());
  EXPECT_FALSE(decodeBody(cut, "application/json; charset=utf-8").has_value());
}

TEST_F(ImportTest, AnswersAndTheirOutcomes) {
  struct Case {
    const char* name;
    Reply reply;
    ImportOutcome outcome;
    const char* storedIp;  // the stored profile's server after the import, "" for none
  };
  // A bare connection object, spliced into the larger answers below.
  const QByteArray good =
      R"({"password":"pw","ip":"198.51.100.1","port":8388,"method":"aes-256-gcm"})";
  // A valid answer with blanks after it, `size` bytes in all.
  const auto padded = [&good](qsizetype size) {
    // JSON allows blanks after the value, so the body stays valid at any length and the size limit
    // alone decides. `size` must not be below the length of the wrapped object.
    QByteArray body = R"({"connection":)" + good + "}";
    return body + QByteArray(size - body.size(), ' ');
  };
  // The cases draw a line between two kinds of failure. A wrong shape or type gives importFailed,
  // and so does a port written as 8388.0 or 1e3, although both are whole in value. A well-formed
  // entry that cannot be used, for lack of an ip or with port 0, counts as no match and gives
  // passwordMismatch. The `connections` list is searched in order before the single `connection`,
  // and a non-matching entry may lack its other fields.
  const Case cases[] = {
      {"valid answer of exactly a mebibyte",
       {200, "application/json", padded(kMaxAnswerBytes)},
       ImportOutcome::success,
       "198.51.100.1"},
      {"valid answer a byte past a mebibyte",
       {200, "application/json", padded(kMaxAnswerBytes + 1)},
       ImportOutcome::importFailed,
       ""},
      {"404 whatever the body", {404, "application/json", good}, ImportOutcome::noSubscription, ""},
      {"500", {500, "application/json", "{}"}, ImportOutcome::importFailed, ""},
      {"not JSON", {200, "application/json", "<html>"}, ImportOutcome::importFailed, ""},
      {"JSON but not an object", {200, "application/json", "[]"}, ImportOutcome::importFailed, ""},
      {"connections not an array",
       {200, "application/json", R"({"connections":"x"})"},
       ImportOutcome::importFailed,
       ""},
      {"entry not an object",
       {200, "application/json", R"({"connections":[1]})"},
       ImportOutcome::importFailed,
       ""},
      {"connection not an object",
       {200, "application/json", R"({"connection":[]})"},
       ImportOutcome::importFailed,
       ""},
      {"port as a string",
       {200, "application/json", R"({"connections":[{"password":"pw","ip":"h","port":"8388"}]})"},
       ImportOutcome::importFailed,
       ""},
      {"port with a fraction",
       {200, "application/json", R"({"connections":[{"password":"pw","ip":"h","port":8388.0}]})"},
       ImportOutcome::importFailed,
       ""},
      {"port with an exponent",
       {200, "application/json", R"({"connection":{"password":"pw","ip":"h","port":1e3}})"},
       ImportOutcome::importFailed,
       ""},
      {"number password never matches",
       {200, "application/json", R"({"connections":[{"password":1234,"ip":"h","port":1}]})"},
       ImportOutcome::passwordMismatch,
       ""},
      {"no ip",
       {200, "application/json", R"({"connections":[{"password":"pw","port":1}]})"},
       ImportOutcome::passwordMismatch,
       ""},
      {"port 0",
       {200, "application/json", R"({"connection":{"password":"pw","ip":"h","port":0}})"},
       ImportOutcome::passwordMismatch,
       ""},
      {"empty answer", {200, "application/json", "{}"}, ImportOutcome::passwordMismatch, ""},
      {"connection when connections has no match",
       {200, "application/json",
        R"({"connections":[{"password":"other","ip":"a","port":1}],"connection":)" + good + "}"},
       ImportOutcome::success,
       "198.51.100.1"},
      {"first match of connections wins",
       {200, "application/json",
        R"({"connections":[{"password":"x"},{"password":"pw","ip":"first","port":1},)"
        R"({"password":"pw","ip":"second","port":1}],"connection":{"password":"pw","ip":"single","port":1}})"},
       ImportOutcome::success,
       "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one scope, so the profile is removed first; otherwise the address stored by
    // an earlier success would still be there when a failure is expected to store nothing.
    bool deleted = false;
    scope->profileProvider().deleteProfile().then([&] { deleted = true; });
    ASSERT_TRUE(waitUntil([&] { return deleted; }));
    server->reply = c.reply;
    EXPECT_EQ(run("user@example.com", "pw"), c.outcome);
    const SsProfilePtr& p = scope->profileProvider().value();
    // A null QString equals an empty one, so no profile matches "".
    EXPECT_EQ(p ? p->serverIp() : QString(), QString::fromUtf8(c.storedIp));
  }
  EXPECT_EQ(server->targets.last().toStdString(),
            "/api/subscription/status?email=user%40example.com");
}

TEST_F(ImportTest, MissingMethodDefaultsAndEmailIsStoredWithItsCase) {
  // The answer has no method, which must be filled in with the default checked below.
  server->reply.body = R"({"connections":[{"password":"pw","ip":"h.example","port":443}]})";
  EXPECT_EQ(run("Mixed+Case@Example.com", "pw"), ImportOutcome::success);
  const SsProfilePtr p = scope->profileProvider().value();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->method(), "AES-256-CFB");
  EXPECT_EQ(p->email(), "Mixed+Case@Example.com");
  EXPECT_EQ(server->targets.last().toStdString(),
            "/api/subscription/status?email=Mixed%2BCase%40Example.com");
  std::optional<QString> saved;
  scope->storageProvider().loadEmail().then([&](const Expected<std::optional<QString>>& e) {
    // Errors and a missing entry become distinct words, so a failed comparison shows which of them
    // happened.
    saved = e ? e->value_or("none") : "failed";
  });
  ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }));
  EXPECT_EQ(*saved, "Mixed+Case@Example.com");
}

TEST_F(ImportTest, SilentServerTimesOut) {
  server->reply.silent = true;
  // Far below the 15 s that run() waits, so the outcome comes from the import's own timeout.
  options.timeout = 300ms;
  EXPECT_EQ(run("a@b.c", "pw"), ImportOutcome::importFailed);
}

TEST_F(ImportTest, PlainHttpToAnotherHostIsRefused) {
  options.baseUrl = "http://api.example";
  EXPECT_EQ(run("a@b.c", "pw"), ImportOutcome::importFailed);
}

TEST_F(ImportTest, UntrustedCertificateFails) {
  options.caCertificates.clear();
  // The answer would succeed over a trusted connection, which leaves the certificate as the reason
  // for the failure.
  server->reply.body = R"({"connection":{"password":"pw","ip":"h","port":1}})";
  EXPECT_EQ(run("a@b.c", "pw"), ImportOutcome::importFailed);
  EXPECT_FALSE(scope->profileProvider().value());
}

class ImportDialogTest : public ImportTest {
 protected:
  // Shows the parent window first, then returns while the dialog is still up. A dialog deletes
  // itself after closing, so tests that go past that point hold it in a QPointer.
  ImportDialog* open() {
    window->show();
    auto* d = new ImportDialog(*scope, window.get(), options);
    d->open();
    return d;
  }
};

TEST_F(ImportDialogTest, SuccessIsGreenThenTheDialogClosesAndReopensPrefilled) {
  setLocale("en");
  server->reply.body = R"({"connection":{"password":"pw","ip":"h","port":1}})";
  QPointer<ImportDialog> d = open();
  EXPECT_EQ(d->emailEdit()->text(), "");
  EXPECT_EQ(d->passwordEdit()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(d->emailEdit()->placeholderText(), "Enter your registered email");
  // Blanks around both fields must be dropped: the server's password is "pw", so " pw " could not
  // match otherwise.
  d->emailEdit()->setText("  user@example.com\t");
  d->passwordEdit()->setText(" pw ");
  QTest::mouseClick(d->importButton(), Qt::LeftButton);
  // The busy state is set within the click itself; the answer cannot arrive until the wait below
  // runs events.
  EXPECT_TRUE(d->isBusy());
  EXPECT_FALSE(d->importButton()->isEnabled());
  // isVisibleTo() asks whether the label itself is hidden, whatever the state of the dialog around
  // it.
  EXPECT_FALSE(d->messageLabel()->isVisibleTo(d));
  ASSERT_TRUE(waitUntil([&] { return !d->isBusy(); }));
  EXPECT_EQ(d->messageLabel()->text(), "Profile imported successfully");
  EXPECT_EQ(d->messageLabel()->palette().color(QPalette::WindowText),
            AppTheme::light().successText);
  EXPECT_TRUE(d->importButton()->isEnabled());
  EXPECT_EQ(scope->profileProvider().value()->email(), "user@example.com");
  EXPECT_EQ(server->targets.last().toStdString(),
            "/api/subscription/status?email=user%40example.com");
  ASSERT_TRUE(waitUntil([&] { return d.isNull(); }));

  QPointer<ImportDialog> again = open();
  // The saved email is loaded asynchronously, so it may appear after the dialog does. The password
  // is not filled in again.
  ASSERT_TRUE(waitUntil([&] { return again->emailEdit()->text() == "user@example.com"; }));
  EXPECT_EQ(again->passwordEdit()->text(), "");
}

TEST_F(ImportDialogTest, FailureIsRedAndBlankFieldsDoNothing) {
  setLocale("ja");
  server->reply.status = 404;
  ImportDialog* d = open();
  d->emailEdit()->setText("   ");
  d->passwordEdit()->setText("pw");
  QTest::mouseClick(d->importButton(), Qt::LeftButton);
  QTest::keyClick(d->passwordEdit(), Qt::Key_Return);
  EXPECT_FALSE(d->isBusy());
  // A request that should not happen cannot be waited for, so a stray one gets a moment to reach
  // the server.
  QTest::qWait(50);
  EXPECT_TRUE(server->targets.isEmpty());
  EXPECT_FALSE(d->messageLabel()->isVisibleTo(d));

  d->emailEdit()->setText("a@b.c");
  QTest::mouseClick(d->importButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !d->isBusy(); }));
  EXPECT_EQ(d->messageLabel()->text(), QString::fromUtf8("サブスクリプションが見つかりません"));
  EXPECT_EQ(d->messageLabel()->palette().color(QPalette::WindowText), QColor(0xDC, 0x26, 0x26));
  EXPECT_TRUE(d->isVisible());
  // A message already on show must take the new theme's colour at once, with no new import.
  scope->themeModeProvider().toggle();
  EXPECT_EQ(d->messageLabel()->palette().color(QPalette::WindowText), AppTheme::dark().errorText);
}

// From the keyboard: Enter in the password field imports; while busy the focus stays inside the
// dialog but off its close cross (a Space then closes nothing); with the outcome it goes back to
// where the user was, so the next key retries.
TEST_F(ImportDialogTest, KeyboardImportKeepsTheFocusWhereTheUserWas) {
  // A failed import leaves the dialog open, so one dialog serves all the steps.
  server->reply.status = 404;
  QPointer<ImportDialog> d = open();
  d->emailEdit()->setText("a@b.c");
  d->passwordEdit()->setText("pw");
  struct Step {
    QWidget* start;
    Qt::Key key;
  };
  const Step steps[] = {{d->passwordEdit(), Qt::Key_Return},
                        {d->passwordEdit(), Qt::Key_Enter},
                        {d->importButton(), Qt::Key_Space},
                        {d->importButton(), Qt::Key_Return}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.key);
    const qsizetype asked = server->targets.size();
    step.start->setFocus(Qt::TabFocusReason);
    QTest::keyClick(step.start, step.key);
    ASSERT_TRUE(d->isBusy());
    EXPECT_NE(d->window()->focusWidget(), d->closeButton());
    // Space goes to whatever holds the focus during the import. It must neither close the dialog
    // nor start a second request, hence the count of exactly one more below.
    QTest::keyClick(d->window()->focusWidget(), Qt::Key_Space);
    // The null check comes first because the lambda would otherwise use a deleted dialog if Space
    // had closed it; the next assertion then reports that.
    ASSERT_TRUE(waitUntil([&] { return d.isNull() || !d->isBusy(); }));
    ASSERT_FALSE(d.isNull());
    EXPECT_EQ(server->targets.size(), asked + 1);
    EXPECT_EQ(d->window()->focusWidget(), step.start);
  }
}

TEST_F(ImportDialogTest, ImportOutlivesItsDialog) {
  server->reply.body = R"({"connection":{"password":"pw","ip":"kept","port":1}})";
  QPointer<ImportDialog> d = open();
  d->emailEdit()->setText("a@b.c");
  d->passwordEdit()->setText("pw");
  QTest::mouseClick(d->importButton(), Qt::LeftButton);
  // Closes the dialog while the request is still under way. The profile must be stored all the
  // same, so the import cannot depend on the dialog's lifetime.
  QTest::mouseClick(d->closeButton(), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return d.isNull(); }));
  ASSERT_TRUE(waitUntil([&] { return scope->profileProvider().value() != nullptr; }));
  EXPECT_EQ(scope->profileProvider().value()->serverIp(), "kept");
}

TEST_F(ImportDialogTest, AWrappedMessageLeavesNoShortLastLine) {
  // Narrow enough to make the Japanese message wrap.
  window->resize(380, 600);
  for (const char* lang : {"ja", "en", "zh"}) {
    setLocale(QString::fromLatin1(lang));
    // A password other than "pw" is enough for a mismatch; the entry needs no ip or port.
    server->reply.body = R"({"connection":{"password":"other"}})";
    ImportDialog* d = open();
    d->emailEdit()->setText("a@b.c");
    d->passwordEdit()->setText("pw");
    QTest::mouseClick(d->importButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !d->isBusy(); }));
    // However the label breaks its lines, plainText() must still give the translation unchanged.
    EXPECT_EQ(d->messageLabel()->plainText(), t("passwordMismatch", lang));
    const QStringList lines = testing::shownLines(d->messageLabel());
    if (QByteArray(lang) == "ja") {
      EXPECT_EQ(lines.size(), 2);  // the case that once left "せん" alone
    }
    // Checks every shown line, not just the last: four characters pass, while a leftover of two
    // such as "せん" fails.
    for (const QString& line : lines) {
      EXPECT_GT(line.size(), 3) << lang << ": " << qPrintable(lines.join('|'));
    }
    // Closed before the next language, as each round opens a new dialog on the same window.
    d->close();
  }
}

}  // namespace
}  // namespace tessaril::app
