/*
 * Checks the plain value types at the app's core: failure texts, the server profile and the
 * connection state. Profiles are read from JSON text or from an API object into a result that
 * holds either a profile or an error, so the tests assert success before they look inside. Reading
 * and validity are separate steps: a text can be read without error and still give a profile that
 * cannot be used. Connection states are changed by making copies, and the tests pin down which
 * parts a copy keeps and which it drops.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "models/failure.h"
#include "models/ss_profile.h"
#include "models/vpn_connection_state.h"

using namespace tessaril::app;
using namespace std::chrono_literals;

// The kind picks the prefix, and a platform message passes through unchanged. Other tests compare
// these full texts, so a changed prefix shows up there too.
TEST(FailureTest, DisplayTextByKind) {
  EXPECT_EQ(Failure::state("Connection lost").displayText(), "Bad state: Connection lost");
  EXPECT_EQ(Failure::timeout("Command timed out: connect").displayText(),
            "TimeoutException: Command timed out: connect");
  EXPECT_EQ(Failure::general("Cannot determine gateway").displayText(),
            "Exception: Cannot determine gateway");
  EXPECT_EQ(Failure::platform("Host not found").displayText(), "Host not found");
}

TEST(SsProfileTest, MissingAndNullMembersTakeDefaults) {
  // A null member counts as missing and an unknown one is ignored, so this text sets the address
  // alone.
  auto only = SsProfile::fromJson(R"({"serverIp":"a.example","method":null,"extra":[1]})");
  ASSERT_TRUE(only) << only.error().message.toStdString();
  EXPECT_EQ(only->serverIp(), "a.example");
  EXPECT_EQ(only->port(), 0);
  EXPECT_EQ(only->password(), "");
  EXPECT_EQ(only->method(), "AES-256-CFB");
  EXPECT_EQ(only->email(), "");
  // Port 0 and the empty password are accepted when reading but fail the validity check.
  EXPECT_FALSE(only->isValid());
}

TEST(SsProfileTest, WrongKindsFail) {
  // The port must be written as a plain integer: 8388.0 and 1e3 are refused although their values
  // are whole. The last text is two documents in a row, which is refused as well.
  for (const char* text :
       {"not json", "[1,2]", R"({"port":"8388"})", R"({"port":83.5})", R"({"port":8388.0})",
        R"({"port":1e3})", R"({"port":true})", R"({"serverIp":5})", R"({"password":["x"]})",
        R"({"email":{}})", R"({"a":1}{"b":2})"}) {
    EXPECT_FALSE(SsProfile::fromJson(QString::fromUtf8(text))) << text;
  }
}

// Half a surrogate pair has no UTF-8 form: stored or sent to the service such a text would come
// back changed, so it is refused with the member's name instead.
TEST(SsProfileTest, TextsWithHalfASurrogatePairFail) {
  for (const char* text : {R"({"serverIp":"\ude00"})", R"({"password":"a\ud83db"})",
                           R"({"method":"\ud83d"})", R"({"email":"x\udfff"})"}) {
    EXPECT_FALSE(SsProfile::fromJson(QString::fromUtf8(text))) << text;
  }
  auto api = SsProfile::fromApi(
      QJsonDocument::fromJson(R"({"ip":"h\ude00","port":1,"password":"p"})").object(), "e");
  ASSERT_FALSE(api);
  // The message uses the API's member name, ip, and not the profile's serverIp.
  EXPECT_EQ(api.error().message, "ip must be valid Unicode text");
  // A complete pair is joined: 0xD83D gives 0x3D and 0xDE00 gives 0x200, so 0x10000 + 0x3D * 0x400
  // + 0x200 = 0x1F600.
  auto pair = SsProfile::fromJson(R"({"password":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->password(), QString::fromUtf8("\U0001F600"));
}

TEST(SsProfileTest, Validity) {
  struct Case {
    SsProfile profile;
    bool valid;
  };
  // Each invalid row spoils one field and leaves the others usable, so a failure points at one
  // condition. The first row shows that an empty email does not matter.
  const Case cases[] = {
      {SsProfile("h", 8388, "pw", "aes-256-gcm", ""), true},
      {SsProfile("h", 70000, "pw", "m", "e"), true},  // no upper bound on the port
      {SsProfile("", 8388, "pw", "m", "e"), false},
      {SsProfile("h", 0, "pw", "m", "e"), false},
      {SsProfile("h", -1, "pw", "m", "e"), false},
      {SsProfile("h", 1, "", "m", "e"), false},
      {SsProfile("h", 1, "pw", "", "e"), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.profile.isValid(), c.valid) << c.profile.toJson().toStdString();
}

TEST(SsProfileTest, ToJsonIsCompactOrderedAndRoundTrips) {
  const SsProfile profile("srv.example", 8388, "p\"w\\ä漢🙂", "AES-256-CFB", "u@example.com");
  const QString json = profile.toJson();
  // The whole text is compared, which fixes the member order and the lack of spaces. The quote and
  // the backslash are escaped, while the umlaut, the Chinese character and the emoji are written
  // as they are.
  EXPECT_EQ(
      json,
      QString::fromUtf8(
          R"({"serverIp":"srv.example","port":8388,"password":"p\"w\\ä漢🙂","method":"AES-256-CFB","email":"u@example.com"})"));
  auto back = SsProfile::fromJson(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serverIp(), profile.serverIp());
  EXPECT_EQ(back->port(), profile.port());
  EXPECT_EQ(back->password(), profile.password());
  EXPECT_EQ(back->method(), profile.method());
  EXPECT_EQ(back->email(), profile.email());
}

TEST(SsProfileTest, FromApiTakesEmailFromArgumentOnly) {
  // The object carries its own email and an id as decoys: the email must come from the argument,
  // and the id must not disturb the reading.
  const auto connection =
      QJsonDocument::fromJson(
          R"({"ip":"1.2.3.4","port":443,"password":"pw","method":"chacha20-ietf-poly1305","email":"other@x","id":7})")
          .object();
  auto profile = SsProfile::fromApi(connection, "me@example.com");
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->serverIp(), "1.2.3.4");
  EXPECT_EQ(profile->port(), 443);
  EXPECT_EQ(profile->email(), "me@example.com");
  EXPECT_TRUE(profile->isValid());

  // A port given as text is refused here just as in fromJson.
  EXPECT_FALSE(
      SsProfile::fromApi(QJsonDocument::fromJson(R"({"ip":"h","port":"443"})").object(), "e"));
  // An empty object is no error; it gives the defaults, as missing members do in fromJson.
  auto empty = SsProfile::fromApi(QJsonObject{}, "e");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method(), "AES-256-CFB");
}

TEST(VpnConnectionStateTest, CopyWithNeverCarriesTheErrorOver) {
  const VpnConnectionState failed(VpnStatus::connected, 5s, QString("boom"));
  // Leaving out an argument keeps the status and the duration but clears the error, so a caller
  // who wants to keep the error must pass it again.
  const auto cleared = failed.copyWith();
  EXPECT_EQ(cleared.status(), VpnStatus::connected);
  EXPECT_EQ(cleared.connectionDuration(), 5s);
  EXPECT_FALSE(cleared.errorMessage());

  const auto again = failed.copyWith(VpnStatus::disconnected, std::nullopt, QString("x"));
  EXPECT_EQ(again.status(), VpnStatus::disconnected);
  EXPECT_EQ(again.connectionDuration(), 5s);  // a failure keeps the duration it had
  EXPECT_EQ(again.errorMessage(), QString("x"));

  const auto& resting = restingConnectionState();
  EXPECT_EQ(resting, restingConnectionState());
  EXPECT_EQ(resting->status(), VpnStatus::disconnected);
  EXPECT_EQ(resting->connectionDuration(), 0s);
  EXPECT_FALSE(resting->errorMessage());
}

// A repair belongs to the "connecting" it came with: the time's ticks and a closed error keep it,
// any new status ends it unless it names one again.
TEST(VpnConnectionStateTest, HealingLastsUntilTheStatusChanges) {
  const VpnConnectionState healing(VpnStatus::connecting, 5s, std::nullopt,
                                   VpnHealing::reconnecting);
  // Passing a duration without a status is what a tick does, so the repair stays.
  EXPECT_EQ(healing.copyWith(std::nullopt, 6s).healing(), VpnHealing::reconnecting);
  EXPECT_EQ(healing.copyWith().healing(), VpnHealing::reconnecting);
  // Naming a status counts as a new one even when it equals the old: connecting to connecting
  // still drops the repair.
  EXPECT_EQ(healing.copyWith(VpnStatus::connecting).healing(), VpnHealing::none);
  EXPECT_EQ(healing.copyWith(VpnStatus::connected).healing(), VpnHealing::none);
  EXPECT_EQ(healing
                .copyWith(VpnStatus::connecting, std::nullopt, std::nullopt,
                          VpnHealing::waitingForNetwork)
                .healing(),
            VpnHealing::waitingForNetwork);
  EXPECT_EQ(restingConnectionState()->healing(), VpnHealing::none);

  EXPECT_EQ(vpnHealingFromReason("reconnecting"), VpnHealing::reconnecting);
  EXPECT_EQ(vpnHealingFromReason("waiting for network"), VpnHealing::waitingForNetwork);
  // The reason must match as a whole and in letter case; anything else means no repair and is not
  // an error.
  for (const char* other : {"Reconnecting", "waiting", "", "core died"}) {
    EXPECT_EQ(vpnHealingFromReason(other), VpnHealing::none) << other;
  }
}

TEST(VpnConnectionStateTest, StatusWordsAreExact) {
  EXPECT_EQ(vpnStatusFromName("disconnecting"), VpnStatus::disconnecting);
  EXPECT_EQ(vpnStatusName(VpnStatus::connecting), "connecting");
  // An unknown word gives an empty result instead of falling back to some status.
  EXPECT_FALSE(vpnStatusFromName("Connected"));
  EXPECT_FALSE(vpnStatusFromName(""));
}
