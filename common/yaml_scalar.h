#pragma once

// The YAML double-quoted scalar of the proxy core's configuration file: the service writes its
// texts with `yamlQuoted`, the core reads them back with `yamlUnquoted`. One place for the escape
// rules, so what one side writes the other reads.

#include <string>
#include <string_view>

#include "common/error.h"

namespace tessaril {

// `text` in double quotes: backslash and quote escaped, line feed, carriage return and tab as
// \n, \r, \t, every other character below 32 and 127 as \xHH; everything else (UTF-8 included)
// as it is.
std::string yamlQuoted(std::string_view text);

// The text of a double-quoted scalar (quotes included in `quoted`, nothing after the closing
// quote). Reads every escape `yamlQuoted` writes, and YAML's \0, \a, \b, \e, \f, \v, \/, \ (space),
// \uXXXX and \UXXXXXXXX; fails on anything else, naming what.
Result<std::string> yamlUnquoted(std::string_view quoted);

}  // namespace tessaril
