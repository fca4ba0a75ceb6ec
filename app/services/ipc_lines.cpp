/*
 * Turns the control channel's bytes into messages in two steps: the splitter decodes and cuts the
 * text, keeping an unfinished line or character for the next call, and parseIpcMessage classifies
 * one finished line. The splitter's state belongs to one stream, so a new connection needs a new
 * splitter. Bad input is reported by nullopt from feed and by a problem text from the parser.
 */
#include "services/ipc_lines.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <utility>

namespace tessaril::app {

std::optional<QStringList> IpcLineSplitter::feed(QByteArrayView bytes) {
  if (_tooLong) return std::nullopt;
  const QString text = _decoder.decode(bytes);
  if (_decoder.hasError()) return std::nullopt;
  QStringList lines;
  const auto endLine = [&] {
    lines.append(std::exchange(_pending, {}));
    _pendingBytes = 0;
  };
  for (const QChar c : text) {
    if (c == QLatin1Char('\n')) {
      // The LF of a CRLF pair that was split across two reads ends no new line.
      if (!_afterCarriageReturn) endLine();
      _afterCarriageReturn = false;
    } else if (c == QLatin1Char('\r')) {
      // For "a\r" followed by "\nb" the CR ends "a" here, the LF is skipped in the next call and
      // "b" stays pending.
      endLine();
      _afterCarriageReturn = true;
    } else {
      _pending.append(c);
      // A surrogate pair is four bytes in UTF-8, two for each half.
      _pendingBytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3;
      _afterCarriageReturn = false;
      // The line's end still has to fit.
      if (_pendingBytes >= kMaxLineBytes) {
        // Reached at 1048576 bytes, so the longest line is 1048575 bytes plus a one-byte end.
        // Lines completed earlier in this call are lost with the nullopt.
        _tooLong = true;
        _pending.clear();
        return std::nullopt;
      }
    }
  }
  return lines;
}

IpcMessage parseIpcMessage(const QString& line) {
  IpcMessage message;
  if (line.isEmpty()) return message;
  QJsonParseError error;
  const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
  // Set before the checks, so each early return below reports invalid along with its problem.
  message.kind = IpcMessage::Kind::invalid;
  if (error.error != QJsonParseError::NoError) {
    message.problem = error.errorString();
    return message;
  }
  if (!document.isObject()) {
    message.problem = QStringLiteral("not a JSON object");
    return message;
  }
  const QJsonObject object = document.object();
  const QJsonValue type = object.value(QStringLiteral("type"));
  const QJsonValue id = object.value(QStringLiteral("id"));
  if (!type.isUndefined() && !type.isString()) {
    message.problem = QStringLiteral("\"type\" is not text");
    return message;
  }
  const bool response = type.toString() == QStringLiteral("response");
  if (response && !id.isUndefined() && !id.isString()) {
    message.problem = QStringLiteral("\"id\" is not text");
    return message;
  }
  message.kind = response ? IpcMessage::Kind::response : IpcMessage::Kind::event;
  message.id = response ? id.toString() : QString();
  message.object = object;
  return message;
}

}  // namespace tessaril::app
