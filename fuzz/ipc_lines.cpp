// The app's reading of the control channel: the lines do not depend on how the stream was cut
// into reads, match a plain split of the whole text at LF, CR and CRLF, and every line is
// classified consistently with what it holds.
#include <QByteArrayView>
#include <QJsonValue>
#include <QRegularExpression>
#include <QStringDecoder>

#include "require.h"
#include "services/ipc_lines.h"

using tessaril::app::IpcLineSplitter;
using tessaril::app::IpcMessage;
using tessaril::app::parseIpcMessage;
using tessaril::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QByteArrayView stream(data, static_cast<qsizetype>(size));

  IpcLineSplitter whole;
  const std::optional<QStringList> atOnce = whole.feed(stream);

  IpcLineSplitter pieces;
  QStringList inPieces;
  bool broken = false;
  tessaril::fuzz::ReadSizes sizes(size);
  for (qsizetype at = 0; at < stream.size() && !broken;) {
    const auto n = std::min<qsizetype>(static_cast<qsizetype>(sizes.next()), stream.size() - at);
    const auto lines = pieces.feed(stream.sliced(at, n));
    at += n;
    if (lines) {
      inPieces += *lines;
    } else {
      broken = true;
    }
  }
  require(broken == !atOnce, "malformed UTF-8 is found however the stream is cut");
  if (!atOnce) return 0;
  require(inPieces == *atOnce, "the same lines however the stream is cut");

  static const QRegularExpression lineEnd(QStringLiteral("\r\n|\r|\n"));
  QStringDecoder decoder(QStringDecoder::Utf8);
  QStringList expected = QString(decoder.decode(stream)).split(lineEnd);
  expected.removeLast();  // the unfinished line
  require(*atOnce == expected, "lines end at LF, CR and CRLF");

  for (const QString& line : *atOnce) {
    const IpcMessage message = parseIpcMessage(line);
    const QJsonValue type = message.object.value(QStringLiteral("type"));
    switch (message.kind) {
      case IpcMessage::Kind::blank:
        require(line.isEmpty(), "only an empty line is blank");
        break;
      case IpcMessage::Kind::invalid:
        require(!message.problem.isEmpty(), "a refused line says why");
        break;
      case IpcMessage::Kind::event:
        require(type.isUndefined() || (type.isString() && type.toString() != "response"),
                "an event is no response");
        break;
      case IpcMessage::Kind::response:
        require(type.toString() == "response", "a response says so");
        require(message.id == message.object.value(QStringLiteral("id")).toString(),
                "a response keeps its id");
        break;
    }
  }
  return 0;
}
