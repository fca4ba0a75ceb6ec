#pragma once

// The control channel's lines as the app reads them: cutting the byte stream into lines and
// telling responses from events.

#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <optional>

namespace tessaril::app {

// Cuts the control channel's byte stream into lines: UTF-8 text, each line ended by LF, CR or
// CRLF, also when the stream arrives in pieces cut anywhere (inside a character or between the
// CR and the LF of a pair). One per connection.
class IpcLineSplitter {
 public:
  // A line with its end must fit in a mebibyte of UTF-8, as on the service's side: a peer that
  // sends more without a line end is not the service, and its bytes are not kept.
  static constexpr qsizetype kMaxLineBytes = 1 << 20;

  // The lines that `bytes` completes, without their ends. nullopt when the stream is not valid
  // UTF-8 or a line grows past the limit (`tooLong()` tells which); the splitter is then of no
  // further use for this connection.
  std::optional<QStringList> feed(QByteArrayView bytes);
  bool tooLong() const { return _tooLong; }

 private:
  QStringDecoder _decoder{QStringDecoder::Utf8};
  QString _pending;
  qsizetype _pendingBytes = 0;  // UTF-8 length of _pending
  bool _afterCarriageReturn = false;
  bool _tooLong = false;
};

// One received line as the control client sees it.
struct IpcMessage {
  enum class Kind {
    blank,     // an empty line: nothing to do
    invalid,   // not an object, or "type"/"id" of the wrong kind; `problem` says which
    event,     // any object whose "type" is not "response"
    response,  // "type": "response"; `id` is its "id" (empty when absent)
  };
  Kind kind = Kind::blank;
  QJsonObject object;
  QString id;
  QString problem;
};

IpcMessage parseIpcMessage(const QString& line);

}  // namespace tessaril::app
