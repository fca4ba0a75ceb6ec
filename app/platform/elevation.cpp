#include "platform/elevation.h"

namespace tessaril::app::platform {

std::string powershellLiteral(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

std::string elevatedCommand(std::string_view powershell, std::string_view scriptPath) {
  // The script path also travels through the elevated process's command line, where a blank
  // would split it; Windows paths cannot contain double quotes, so quoting it there is safe.
  return "Start-Process -FilePath " + powershellLiteral(powershell) +
         " -ArgumentList '-NoProfile','-ExecutionPolicy','Bypass','-File'," +
         powershellLiteral("\"" + std::string(scriptPath) + "\"") +
         " -Verb RunAs -Wait -WindowStyle Hidden";
}

}  // namespace tessaril::app::platform
