/*
 * Implements the service manager interface where no such manager exists. Registration calls that
 * return a result fail with one shared message, so no handle is ever issued.
 */
#include "platform/service_manager.h"

namespace tessaril::platform {

namespace {

constexpr const char* kNoManager = "no Windows service control manager on this platform";

class AbsentScm : public Scm {
 public:
  Result<ScHandle> openManager() override { return fail(kNoManager); }
  Result<ScHandle> openService(ScHandle, const std::string&) override { return fail(kNoManager); }
  Result<ScHandle> createService(ScHandle, const ServiceConfig&) override {
    return fail(kNoManager);
  }
  Result<void> setDescription(ScHandle, const std::string&) override { return fail(kNoManager); }
  Result<void> setFailureActions(ScHandle, const FailureActions&) override {
    return fail(kNoManager);
  }
  Result<void> stop(ScHandle) override { return fail(kNoManager); }
  Result<std::uint32_t> queryState(ScHandle) override { return fail(kNoManager); }
  Result<void> changeConfig(ScHandle, const ServiceConfig&) override { return fail(kNoManager); }
  Result<void> setSecurity(ScHandle, const std::string&) override { return fail(kNoManager); }
  Result<void> deleteService(ScHandle) override { return fail(kNoManager); }
  // Nothing to release, since neither the open calls nor createService yield a handle here.
  void close(ScHandle) override {}
};

}  // namespace

// The handler is left untouched: neither Execute nor ControlHandlerFailed is called.
Result<void> runAsService(const std::string&, ServiceHandler&) {
  return fail(kNoManager);
}

Scm& systemScm() {
  // Built on the first call and shared by all callers; it has no state to protect.
  static AbsentScm scm;
  return scm;
}

}  // namespace tessaril::platform
