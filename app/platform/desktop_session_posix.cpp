/*
 * Answers the session questions with the Unix user id and reports start at sign-in as unsupported.
 */
#include <sys/socket.h>
#include <unistd.h>

#include "platform/desktop_session.h"

namespace tessaril::app::platform {

Result<std::string> userSessionKey() {
  return std::to_string(getuid());
}

bool localPeerIsThisUser(std::intptr_t descriptor) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  // The kernel fills in the peer's user id; a failed query counts as another user.
  if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return peer.uid == ::getuid();
}

bool startupEntrySupported() {
  return false;
}

Result<void> setStartupEntry(const std::string&) {
  return tessaril::fail("start at sign-in: not supported on this system");
}

Result<void> removeStartupEntry() {
  // Succeeds because an absent entry already is the wanted result.
  return {};
}

Result<std::optional<std::string>> startupEntry() {
  return std::optional<std::string>();
}

}  // namespace tessaril::app::platform
