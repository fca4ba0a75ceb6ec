/*
 * Asks Qt for the program's folder and the temporary folder, and turns slashes into backslashes.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace tessaril::app::platform {

QString applicationDirectory() {
  const QFileInfo program(QCoreApplication::applicationFilePath());
  const QString resolved = program.canonicalPath();
  // canonicalPath() is empty when the file cannot be found; the unresolved folder then stands in.
  return resolved.isEmpty() ? program.absolutePath() : resolved;
}

QString temporaryDirectory() {
  return QDir::tempPath();
}

QString toWindowsSeparators(QString path) {
  return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

}  // namespace tessaril::app::platform
