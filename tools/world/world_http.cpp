// The web side of the real-traffic world, in one small program:
// - the subscription API over HTTPS: GET /api/subscription/status?email=… answers the account's
//   connections from the accounts file, 404 for an unknown address;
// - the target behind the Shadowsocks server: plain HTTP, one fixed page for any GET.
// Runs until it is ended.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>
#include <cstdio>
#include <functional>

namespace {

using Handler = std::function<QByteArray(const QByteArray& method, const QUrl& target)>;

// Builds the whole message in one buffer. Content-Length is the byte count of the body, not its
// characters: `{"error":"not found"}` gives 21. The Connection header matches serve(), which
// closes after one answer.
QByteArray response(int status, const QByteArray& reason, const QByteArray& type,
                    const QByteArray& body) {
  return "HTTP/1.1 " + QByteArray::number(status) + " " + reason + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + QByteArray::number(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Reads one request head, answers it and closes the connection.
void serve(QTcpSocket* socket, const Handler& handler) {
  // The socket frees itself once disconnected; otherwise finished connections would pile up until
  // their server is destroyed.
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  // readyRead can fire several times per request, so progress is kept in properties on the socket.
  // The handler is copied into the lambda, but the accounts and page it refers to must outlive the
  // event loop.
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, handler] {
    // Bytes arriving after the answer, such as a request body, must not trigger a second one.
    if (socket->property("answered").toBool()) return;
    QByteArray head = socket->property("head").toByteArray() + socket->readAll();
    // Checked before looking for the end of the head, so even a complete request above 16384 bytes
    // is dropped without an answer.
    if (head.size() > 16384) {
      socket->abort();
      return;
    }
    socket->setProperty("head", head);
    if (!head.contains("\r\n\r\n")) return;
    socket->setProperty("answered", true);
    // Splits at every single space: "GET / HTTP/1.1" gives three words, while a doubled space
    // gives four and so a 400. The version word is not checked.
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    QByteArray answer;
    if (words.size() != 3) {
      answer = response(400, "Bad Request", "text/plain", "bad request\n");
    } else {
      answer = handler(words[0], QUrl::fromEncoded(words[1]));
    }
    socket->write(answer);
    // Closes only after the pending answer is written; abort() here would discard it.
    socket->disconnectFromHost();
  });
}

// Ends the process with status 2 when the file can't be opened, so callers need no error check.
QByteArray readFile(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "world-http: cannot read %s\n", qPrintable(path));
    std::exit(2);
  }
  return f.readAll();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"api-port", "HTTPS port of the subscription API", "port"},
                   {"cert", "PEM certificate of the API", "file"},
                   {"key", "PEM private key (EC) of the API", "file"},
                   {"accounts", "JSON object: e-mail address -> subscription answer", "file"},
                   {"target-port", "port of the plain HTTP target", "port"},
                   {"target-body", "the target's page", "text"}});
  args.process(app);

  const QJsonDocument accountsDoc = QJsonDocument::fromJson(readFile(args.value("accounts")));
  if (!accountsDoc.isObject()) {
    std::fprintf(stderr, "world-http: the accounts file is not a JSON object\n");
    return 2;
  }
  const QJsonObject accounts = accountsDoc.object();
  const QByteArray page = args.value("target-body").toUtf8();

  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(QSslCertificate(readFile(args.value("cert"))));
  tls.setPrivateKey(QSslKey(readFile(args.value("key")), QSsl::Ec));
  QSslServer api;
  api.setSslConfiguration(tls);
  const Handler apiHandler = [&accounts](const QByteArray& method, const QUrl& url) {
    if (method != "GET" || url.path() != "/api/subscription/status") {
      return response(404, "Not Found", "application/json", R"({"error":"not found"})");
    }
    const QString email =
        QUrlQuery(url).queryItemValue(QStringLiteral("email"), QUrl::FullyDecoded);
    const auto account = accounts.find(email);
    if (account == accounts.end()) {
      return response(404, "Not Found", "application/json", R"({"error":"no subscription"})");
    }
    return response(200, "OK", "application/json",
                    QJsonDocument(account->toObject()).toJson(QJsonDocument::Compact));
  };
  // Drains the queue, since several connections may be waiting when the slot runs.
  QObject::connect(&api, &QSslServer::pendingConnectionAvailable, &api, [&] {
    while (QTcpSocket* s = api.nextPendingConnection()) serve(s, apiHandler);
  });

  QTcpServer target;
  // Method and path are ignored, so a POST gets the page too.
  const Handler targetHandler = [&page](const QByteArray&, const QUrl&) {
    return response(200, "OK", "text/plain; charset=utf-8", page);
  };
  QObject::connect(&target, &QTcpServer::newConnection, &target, [&] {
    while (QTcpSocket* s = target.nextPendingConnection()) serve(s, targetHandler);
  });

  // Both servers bind to loopback only. If the API fails to listen, the target is never tried and
  // its error text adds nothing.
  if (!api.listen(QHostAddress::LocalHost, args.value("api-port").toUShort()) ||
      !target.listen(QHostAddress::LocalHost, args.value("target-port").toUShort())) {
    std::fprintf(stderr, "world-http: cannot listen: %s %s\n", qPrintable(api.errorString()),
                 qPrintable(target.errorString()));
    return 1;
  }
  // The world waits for this line: a port that answers may belong to someone else.
  std::printf("world-http: listening\n");
  // Stdout to a pipe is buffered and exec() keeps running, so without the flush the waiting reader
  // would not see the line.
  std::fflush(stdout);
  return app.exec();
}
