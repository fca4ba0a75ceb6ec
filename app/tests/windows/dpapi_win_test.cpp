// Runs under Wine with the other Windows tests: the real data protection API, no Qt.

#include "platform/dpapi_win.h"

#include <gtest/gtest.h>

#include <string>

// dpapi.h needs windows.h first.
// clang-format off
#include <windows.h>
#include <dpapi.h>
// clang-format on

using tessaril::app::platform::dpapiProtect;
using tessaril::app::platform::dpapiUnprotect;
using tessaril::app::platform::isDpapiBlob;

namespace {

TEST(DpapiTest, RoundTripKeepsEveryByte) {
  for (const std::string& plain : {std::string("hunter2"), std::string(),
                                   std::string("p\"w\\$`'ä漢字🙂"), std::string("a\0b", 3)}) {
    const auto blob = dpapiProtect(plain);
    ASSERT_TRUE(blob);
    if (!plain.empty()) {
      EXPECT_EQ(blob->find(plain), std::string::npos);
    }
    const auto back = dpapiUnprotect(*blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
}

TEST(DpapiTest, ForeignOrDamagedBlobsAreRejected) {
  const auto blob = dpapiProtect("secret");
  ASSERT_TRUE(blob);
  std::string tampered = *blob;
  tampered[tampered.size() - 5] ^= 0x5a;
  EXPECT_FALSE(dpapiUnprotect(tampered));
  EXPECT_FALSE(dpapiUnprotect(blob->substr(0, blob->size() / 2)));
  EXPECT_FALSE(dpapiUnprotect(""));
  EXPECT_FALSE(dpapiUnprotect("plain-legacy-password"));

  // A blob sealed with extra entropy stands in for one made by another user or program: the
  // blob is genuine, but it is not ours to open.
  std::string plain = "secret";
  std::string salt = "other-user";
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(plain.data())};
  DATA_BLOB entropy{static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())};
  DATA_BLOB out{0, nullptr};
  ASSERT_TRUE(
      CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  const std::string foreign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  EXPECT_FALSE(dpapiUnprotect(foreign));

  // Blobs that no longer open are still known for blobs; a readable password is not one.
  for (const std::string& unopenable : {*blob, tampered, foreign}) {
    EXPECT_TRUE(isDpapiBlob(unopenable));
  }
  EXPECT_FALSE(isDpapiBlob("plain-legacy-password"));
  EXPECT_FALSE(isDpapiBlob(""));
  EXPECT_FALSE(isDpapiBlob(std::string("\x01\x00\x00\x00", 4)));
}

}  // namespace
