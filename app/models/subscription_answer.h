#pragma once

// Reading the subscription API's answer: its body text and the connection that matches a password.

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

#include "models/failure.h"

namespace tessaril::app {

// Reading the subscription API's answer: pure functions on its bytes, kept apart from the dialog
// that fetches it.

// Body text by content type: UTF-8 for application/json without a charset, the named charset
// when there is one, Latin-1 otherwise. An unknown charset is a failure.
Expected<QString> decodeBody(const QByteArray& body, const QByteArray& contentType);

// The connection whose "password" equals `password`: the first in "connections", else
// "connection". nullopt when none matches; a wrongly typed answer is a failure.
Expected<std::optional<QJsonObject>> findConnection(const QString& bodyText,
                                                    const QString& password);

}  // namespace tessaril::app
