// The subscription answer: "<content type>\n<password>\n<body>". A JSON body without a charset
// decodes exactly when it is valid UTF-8, to the same text; a matched connection has the password
// asked for; the profile built from it comes back unchanged from its stored JSON.
#include <QByteArray>
#include <QUtf8StringView>
#include <QJsonValue>

#include "models/ss_profile.h"
#include "models/subscription_answer.h"
#include "require.h"

using namespace tessaril::app;
using tessaril::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const qsizetype first = input.indexOf('\n');
  if (first < 0) return 0;
  const qsizetype second = input.indexOf('\n', first + 1);
  if (second < 0) return 0;
  const QByteArray contentType = input.first(first);
  const QString password = QString::fromUtf8(input.sliced(first + 1, second - first - 1));
  const QByteArray body = input.sliced(second + 1);

  const Expected<QString> text = decodeBody(body, contentType);
  if (contentType.trimmed().toLower() == "application/json") {
    require(text.has_value() == QUtf8StringView(body).isValidUtf8(),
            "a JSON body without a charset decodes exactly when it is UTF-8");
    // A byte order mark is not part of the text.
    const QByteArray bytes = body.startsWith("\xEF\xBB\xBF") ? body.sliced(3) : body;
    require(!text || text->toUtf8() == bytes, "a UTF-8 body decodes to the same text");
  }
  if (!text) return 0;
  const Expected<std::optional<QJsonObject>> match = findConnection(*text, password);
  if (!match || !*match) return 0;
  const QJsonObject& connection = **match;
  require(connection.value(QStringLiteral("password")).toString() == password,
          "the match has the password asked for");

  const QString email = QStringLiteral("user@example.com");
  const Expected<SsProfile> profile = SsProfile::fromApi(connection, email);
  if (!profile) return 0;
  require(profile->serverIp() == connection.value(QStringLiteral("ip")).toString(),
          "the profile's server is the connection's ip");
  require(profile->password() == password, "the profile's password");
  const Expected<SsProfile> again = SsProfile::fromJson(profile->toJson());
  require(again.has_value(), "the profile's JSON reads back");
  require(again->serverIp() == profile->serverIp() && again->port() == profile->port() &&
              again->password() == profile->password() && again->method() == profile->method() &&
              again->email() == email,
          "the profile's JSON reads back unchanged");
  return 0;
}
