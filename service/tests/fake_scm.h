#pragma once

// A service control manager that records the registration calls and fails the ones asked.

#include <map>
#include <string>
#include <vector>

#include "platform/service_manager.h"

namespace tessaril::testing {

// A service control manager that records every call in order ("openManager", "createService",
// "close 2", ...) and fails the calls named in `failures` with the given message. Handles are
// numbered from 1 in the order they are opened.
class FakeScm : public platform::Scm {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> failures;
  bool installed = false;
  platform::ServiceConfig created;  // by createService or changeConfig
  std::string security;
  std::string description;
  std::vector<platform::FailureActions> failureActions;

  Result<platform::ScHandle> openManager() override { return open("openManager"); }
  Result<platform::ScHandle> openService(platform::ScHandle, const std::string& name) override {
    if (!installed) {
      calls.push_back("openService " + name);
      return fail("The specified service does not exist as an installed service.");
    }
    return open("openService " + name);
  }
  Result<platform::ScHandle> createService(platform::ScHandle,
                                           const platform::ServiceConfig& config) override {
    auto h = open("createService");
    if (h) {
      installed = true;
      created = config;
    }
    return h;
  }
  Result<void> setDescription(platform::ScHandle, const std::string& text) override {
    description = text;
    return call("setDescription");
  }
  Result<void> setFailureActions(platform::ScHandle,
                                 const platform::FailureActions& actions) override {
    failureActions.push_back(actions);
    return call("setFailureActions");
  }
  Result<void> stop(platform::ScHandle) override {
    auto r = call("stop");
    if (r) running = false;
    return r;
  }
  // Running until a stop, or for `stopsAfterQueries` more state queries after it.
  bool running = false;
  int stopsAfterQueries = 0;
  Result<std::uint32_t> queryState(platform::ScHandle) override {
    if (auto r = call("queryState"); !r) return std::unexpected(r.error());
    if (running) return platform::kServiceRunning;
    if (stopsAfterQueries > 0) {
      --stopsAfterQueries;
      return platform::kServiceStopPending;
    }
    return platform::kServiceStopped;
  }
  Result<void> changeConfig(platform::ScHandle, const platform::ServiceConfig& config) override {
    auto r = call("changeConfig");
    if (r) created = config;
    return r;
  }
  Result<void> setSecurity(platform::ScHandle, const std::string& sddl) override {
    auto r = call("setSecurity");
    if (r) security = sddl;
    return r;
  }
  Result<void> deleteService(platform::ScHandle) override {
    auto r = call("deleteService");
    if (r) installed = false;
    return r;
  }
  void close(platform::ScHandle h) override { calls.push_back("close " + std::to_string(h)); }

 private:
  Result<void> call(const std::string& name) {
    calls.push_back(name);
    if (auto f = failures.find(name); f != failures.end()) return fail(f->second);
    return {};
  }
  Result<platform::ScHandle> open(const std::string& name) {
    if (auto r = call(name); !r) return std::unexpected(r.error());
    return ++lastHandle;
  }
  platform::ScHandle lastHandle = 0;
};

}  // namespace tessaril::testing
