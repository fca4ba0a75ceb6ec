#pragma once

// How the proxy core "quorlink" ends when it cannot serve, in one place for the core, which exits
// with these codes and prints the reason, and for the service, which meets a core that ended
// before its port answered and says why in the same words.

#include <cstdint>
#include <string>

namespace tessaril {

// The core's exit codes. 0 and 1 are not among them: 1 is what a crash or an unexpected end
// usually gives, so it stays unexplained.
enum class CoreExit : int {
  usage = 2,              // not started as "-f <file>"
  configUnreadable = 3,   // the configuration file is missing or cannot be read
  configMalformed = 4,    // not the expected lines, or a member missing or out of range
  cipherUnsupported = 5,  // the proxy's cipher is not one the core speaks
  portInUse = 6,          // another program holds 127.0.0.1 at "mixed-port"
  listenFailed = 7,       // the port could not be opened for another reason
  cryptoUnavailable = 8,  // the crypto library is too old or failed its start
};

// Windows' code for a program that could not load a DLL it imports (STATUS_DLL_NOT_FOUND): the
// core's crypto library missing beside it.
inline constexpr std::uint32_t kDllNotFoundExit = 0xC0000135u;

// What the reader of an exit code may know besides it; empty members are left out of the text.
struct CoreExitFacts {
  std::string cipher;  // the "cipher" of the file ("aes-256-gcm")
  int port = 0;        // the "mixed-port"
};

// The reason in words for a core that ended with `code` (as the platform reports it; a Windows
// code may come unsigned or as a negative 32-bit value), such as "the server's cipher \"x\" is not
// supported". Every code gets a text; one that is not the core's own reads "the proxy core ended
// with exit code N".
std::string coreExitReason(std::int64_t code, const CoreExitFacts& facts = {});

}  // namespace tessaril
