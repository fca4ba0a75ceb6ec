/*
 * Turns the proxy core's exit code into a phrase for people: the code is brought to one unsigned
 * form, then matched in a single switch, with the cipher or port worked in where the caller knows
 * them.
 */
#include "common/core_exit.h"

#include <cstdint>

namespace tessaril {

namespace {

// Zero or a negative port counts as unknown; the substitute words still fit after "uses" and
// "listen on".
std::string portText(int port) {
  return port > 0 ? "127.0.0.1:" + std::to_string(port) : std::string("its local port");
}

}  // namespace

std::string coreExitReason(std::int64_t code, const CoreExitFacts& facts) {
  // A Windows code read into a signed 32-bit integer (0xC0000135 as -1073741515).
  if (code < 0 && code >= INT32_MIN) code = static_cast<std::uint32_t>(code);
  switch (code) {
    case static_cast<int>(CoreExit::usage):
      return "the proxy core was not given its configuration file";
    case static_cast<int>(CoreExit::configUnreadable):
      return "the proxy core cannot read its configuration file";
    case static_cast<int>(CoreExit::configMalformed):
      return "the proxy core's configuration file is malformed";
    case static_cast<int>(CoreExit::cipherUnsupported):
      return facts.cipher.empty() ? std::string("the server's cipher is not supported")
                                  : "the server's cipher \"" + facts.cipher + "\" is not supported";
    case static_cast<int>(CoreExit::portInUse):
      return "another program already uses " + portText(facts.port);
    case static_cast<int>(CoreExit::listenFailed):
      return "the proxy core cannot listen on " + portText(facts.port);
    case static_cast<int>(CoreExit::cryptoUnavailable):
      return "the proxy core's crypto library is unusable";
    // A negative code matches only through the conversion above: -1073741515 + 4294967296 =
    // 3221225781, which is 0xC0000135.
    case kDllNotFoundExit:
      return "a library the proxy core needs is missing beside it";
    // Codes 0 and 1 land here too; -1 has become 4294967295 by now and prints so.
    default:
      return "the proxy core ended with exit code " + std::to_string(code);
  }
}

}  // namespace tessaril
