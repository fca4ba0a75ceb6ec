// The stored profile: whatever text is found in the store, reading it never crashes, and a value
// that loads is written back so that it loads again as the very same profile, no longer in the
// readable form of earlier versions.
#include <QDir>
#include <QString>
#include <QTemporaryDir>
#include <memory>

#include "models/ss_profile.h"
#include "platform/qt/data_protection.h"
#include "require.h"
#include "services/profile_record.h"

using namespace tessaril::app;
using tessaril::fuzz::require;

namespace {

std::unique_ptr<QTemporaryDir> keyDir;
std::unique_ptr<platform::DataProtection> protection;

bool sameProfile(const SsProfile& a, const SsProfile& b) {
  return a.serverIp() == b.serverIp() && a.port() == b.port() && a.password() == b.password() &&
         a.method() == b.method() && a.email() == b.email();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keyDir = std::make_unique<QTemporaryDir>();
  protection = std::make_unique<platform::DataProtection>(keyDir->filePath("key"));
  std::atexit([] {
    protection.reset();
    keyDir.reset();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString stored =
      QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));

  if (const Expected<SsProfile> plain = SsProfile::fromJson(stored)) {
    const Expected<SsProfile> again = SsProfile::fromJson(plain->toJson());
    require(again && sameProfile(*plain, *again), "a profile's JSON reads back unchanged");
  }

  const Expected<std::optional<ProfileRecord>> loaded = readProfileRecord(stored, *protection);
  if (!loaded || !*loaded) return 0;
  const ProfileRecord& record = **loaded;
  const Expected<QString> written = writeProfileRecord(record.profile, *protection);
  require(written.has_value(), "a loaded profile can be stored");
  const Expected<std::optional<ProfileRecord>> reloaded = readProfileRecord(*written, *protection);
  require(reloaded && *reloaded, "a stored profile loads");
  require(!(*reloaded)->legacy, "a stored profile has its password protected");
  require(sameProfile(record.profile, (*reloaded)->profile), "the profile loads back unchanged");
  return 0;
}
