#pragma once

// The profile as stored: its JSON with the password protected for the current user.

#include <QString>
#include <optional>

#include "models/failure.h"
#include "models/ss_profile.h"
#include "platform/qt/data_protection.h"

namespace tessaril::app {

// The stored form of the profile: its JSON with the password protected for the current user.

struct ProfileRecord {
  SsProfile profile;
  // The password was stored readable (by an earlier version) and should be stored again.
  bool legacy = false;
};

// Reads a stored value; text that is not a profile is a failure and stays as it is. nullopt when
// the password is protected but does not unprotect here (another user's, or under a lost key):
// there is no password to connect with, and the value stays as it is until an import replaces it.
Expected<std::optional<ProfileRecord>> readProfileRecord(
    const QString& stored, const platform::DataProtection& protection);
// The text to store for `profile`.
Expected<QString> writeProfileRecord(const SsProfile& profile,
                                     const platform::DataProtection& protection);

}  // namespace tessaril::app
