// quorlink: the proxy core. Started by the service as `quorlink -f <ss-config.yaml>`; serves
// SOCKS5 and HTTP proxy requests on 127.0.0.1 at the file's "mixed-port" through the file's one
// Shadowsocks server until it is ended. When it cannot serve it prints one line on standard error
// and exits with a code of common/core_exit.h (proxy/README.md).
#include <asio/io_context.hpp>
#include <cstdio>
#include <string>

#include "ciphers.h"
#include "common/core_exit.h"
#include "common/platform/path_text.h"
#include "config.h"
#include "core.h"
#include "crypto_library.h"
#include "platform/arguments.h"
#include "platform/library_search.h"

namespace {

using namespace tessaril;
using namespace tessaril::proxy;

int stop(CoreExit kind, const CoreExitFacts& facts, const std::string& detail) {
  std::string line = "quorlink: " + coreExitReason(static_cast<int>(kind), facts);
  if (!detail.empty()) line += ": " + detail;
  std::fprintf(stderr, "%s\n", line.c_str());
  return static_cast<int>(kind);
}

}  // namespace

int main(int argc, char** argv) {
  proxy::platform::restrictLibrarySearch();
  const auto args = proxy::platform::programArguments(argc, argv);
  if (args.size() != 2 || args[0] != "-f") {
    return stop(CoreExit::usage, {}, "usage: quorlink -f <configuration file>");
  }
  const auto file = tessaril::platform::pathFromUtf8(args[1]);
  auto config = readProxyConfig(file);
  if (!config) return stop(config.error().kind, {}, args[1] + ": " + config.error().detail);
  const CoreExitFacts facts{config->cipher, config->mixedPort};

  if (auto started = startCryptoLibrary(); !started) {
    return stop(CoreExit::cryptoUnavailable, facts, started.error().message());
  }
  auto spec = findCipher(config->cipher);
  if (!spec) return stop(CoreExit::cipherUnsupported, facts, spec.error().message());
  if (!(*spec)->aead) {
    std::fprintf(stderr,
                 "quorlink: warning: the cipher \"%s\" does not protect the traffic's integrity; "
                 "an AEAD cipher such as aes-256-gcm does\n",
                 (*spec)->name);
  }

  // One thread: the hint spares Asio its locks.
  asio::io_context io(1);
  ProxyCore core(io, *config, **spec);
  if (auto listening = core.listen(); !listening) {
    return stop(listening.error().kind, facts, listening.error().detail);
  }
  io.run();
  return 0;
}
