/*
 * Handles the subscription API's answer in two steps: decodeBody() turns the bytes into text by
 * the content type, and findConnection() searches such text for the entry with the given password.
 * Both report problems as Failure values, and an answer without a match is not one of them.
 */
#include "models/subscription_answer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QStringDecoder>

#include "models/ss_profile.h"

namespace tessaril::app {

Expected<QString> decodeBody(const QByteArray& body, const QByteArray& contentType) {
  const QList<QByteArray> parts = contentType.split(';');
  const QByteArray mediaType = parts.value(0).trimmed().toLower();
  std::optional<QByteArray> charset;
  // From `application/json; charset="utf-8"` this takes utf-8 without its quotes. When the
  // parameter is repeated, the last one counts.
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QByteArray param = parts[i].trimmed();
    if (param.toLower().startsWith("charset=")) {
      QByteArray value = param.mid(8).trimmed();
      if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
        value = value.mid(1, value.size() - 2);
      }
      charset = value;
    }
  }
  if (charset) {
    // Stateless: the body is whole, so bytes left over at its end are an error, not kept for more.
    QStringDecoder decoder(charset->constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) return fail(Failure::general("unknown charset " + *charset));
    QString text = decoder.decode(body);
    if (decoder.hasError()) return fail(Failure::general("body is not valid " + *charset));
    return text;
  }
  if (mediaType == "application/json") {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError()) return fail(Failure::general("body is not valid UTF-8"));
    return text;
  }
  // Latin-1 maps each byte to a character, so this path cannot fail; an empty content type without
  // a charset ends here too.
  return QString::fromLatin1(body);
}

Expected<std::optional<QJsonObject>> findConnection(const QString& bodyText,
                                                    const QString& password) {
  // Read as the profile reads its text, so a port of 8388.0 fails here as it does there.
  const auto doc = readJson(bodyText.toUtf8());
  if (!doc) return fail(doc.error());
  if (!doc->isObject()) return fail(Failure::general("answer is not a JSON object"));
  const QJsonObject root = doc->object();
  auto matches = [&password](const QJsonObject& c) {
    const QJsonValue p = c.value(QStringLiteral("password"));
    return p.isString() && p.toString() == password;
  };

  const QJsonValue list = root.value(QStringLiteral("connections"));
  if (list.isArray()) {
    // Stops at the first match, so entries after it are not examined; a non-object before it fails
    // the whole answer.
    for (const QJsonValue& entry : list.toArray()) {
      if (!entry.isObject()) return fail(Failure::general("connection entry is not an object"));
      if (matches(entry.toObject())) return std::optional<QJsonObject>(entry.toObject());
    }
  } else if (!list.isNull() && !list.isUndefined()) {
    return fail(Failure::general("\"connections\" is not an array"));
  }

  // Reached when the list is missing, null or holds no match; a match there hides this member.
  const QJsonValue single = root.value(QStringLiteral("connection"));
  if (single.isObject()) {
    if (matches(single.toObject())) return std::optional<QJsonObject>(single.toObject());
  } else if (!single.isNull() && !single.isUndefined()) {
    return fail(Failure::general("\"connection\" is not an object"));
  }
  // An empty optional inside a successful result: the answer was readable, but no entry has this
  // password.
  return std::optional<QJsonObject>();
}

}  // namespace tessaril::app
