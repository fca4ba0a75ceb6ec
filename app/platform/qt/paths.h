#pragma once

// The running program's folder, and paths written the Windows way.

#include <QString>

namespace tessaril::app::platform {

// Directory of the running program, fully resolved.
QString applicationDirectory();
// "/" turned into the Windows separator, for paths written into Windows scripts.
QString toWindowsSeparators(QString path);

}  // namespace tessaril::app::platform
