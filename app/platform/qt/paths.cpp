#include "platform/qt/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/program_path.h"

namespace tessaril::app::platform {

QString applicationDirectory() {
  const auto own = ownProgramPath();
  if (own) return QFileInfo(QString::fromStdString(*own)).absolutePath();
  // The system could not tell; Qt's own idea of the program's place is the next best.
  return QCoreApplication::applicationDirPath();
}

QString toWindowsSeparators(QString path) {
  return path.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

}  // namespace tessaril::app::platform
