#pragma once

// The simulated Windows world with real traffic: the proxy core is a real Shadowsocks client, a
// local Shadowsocks server carries its traffic to a local HTTP target, a subscription API answers
// over HTTPS with a freshly made certificate, and the service control tool reports the console
// service as the installed, running service. Everything lives in the one world directory
// (besides the API certificate's copy at the build's trusted-certificate path) and ends with
// the object.

#include <string>

#include "world.h"

namespace tessaril::sim {

class ShadowsocksWorld {
 public:
  struct Options {
    // The subscription's Shadowsocks password (what the user types); empty: a generated one.
    std::string password;
    SimWorld::Programs programs = SimWorld::builtPrograms();
  };

  static inline const std::string kDemoEmail = "demo@tessaril.test";
  static inline const std::string kTargetPage = "Hello from the far side of the tunnel.\n";
  // The subscription API stand-in's base URL and the file the app trusts (build settings).
  static std::string apiBaseUrl();
  static std::string trustedCertificateFile();

  ShadowsocksWorld();
  explicit ShadowsocksWorld(Options options);
  ShadowsocksWorld(const ShadowsocksWorld&) = delete;
  ShadowsocksWorld& operator=(const ShadowsocksWorld&) = delete;
  ~ShadowsocksWorld();

  // Empty when every part came up; otherwise what failed.
  const std::string& error() const { return _error; }
  SimWorld& sim() { return _sim; }
  const std::string& password() const { return _password; }
  int shadowsocksPort() const { return _ssPort; }
  int targetPort() const { return _targetPort; }
  std::string targetUrl() const;

  // "GET /" of the target through a SOCKS5 proxy on 127.0.0.1:`socksPort`: the response's body,
  // or an error text starting with "error: ".
  static std::string fetchThroughSocks(int socksPort, int targetPort, int timeoutMs = 5000);

 private:
  std::string _start();

  SimWorld _sim;
  std::string _password;
  int _ssPort = 0;
  int _targetPort = 0;
  int _ssServerPid = -1;
  int _httpPid = -1;
  bool _caWritten = false;
  std::string _error;
};

}  // namespace tessaril::sim
