/*
 * Checks StorageService through a real settings file in a temporary directory. Each call of open()
 * builds a new service on the same two paths, which stands for a new run of the app. Tests save
 * through the service or plant raw entries with QSettings, then load through the service and often
 * compare the file's bytes before and after. The profile is JSON under ss_profile with its
 * password protected; the key lies in a file or with the system, and the tests that depend on this
 * ask keptInAKeyFile().
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include "platform/qt/data_protection.h"
#include "services/storage_service.h"

using namespace tessaril::app;

namespace {

// The helpers that touch raw entries use a local QSettings, whose destructor writes pending
// changes to the file before the next reader opens it.
class StorageTest : public ::testing::Test {
 protected:
  QString settingsFile() const { return dir.filePath("settings.ini"); }
  QString keyFile() const { return dir.filePath("keys/profile.key"); }
  std::unique_ptr<StorageService> open() {
    return std::make_unique<StorageService>(StorageOptions{settingsFile(), keyFile()});
  }
  // A file that cannot be opened reads as empty bytes.
  QByteArray rawStore() const {
    QFile file(settingsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  // Gives the password member as it stands in the file, still protected. Text that does not parse
  // gives an empty string.
  QString storedPasswordMember() const {
    QSettings raw(settingsFile(), QSettings::IniFormat);
    return QJsonDocument::fromJson(raw.value("ss_profile").toString().toUtf8())
        .object()
        .value("password")
        .toString();
  }
  // Swaps only the password inside the stored JSON, so a load that then fails can be put down to
  // the blob.
  void setStoredPasswordMember(const QString& member) {
    QSettings raw(settingsFile(), QSettings::IniFormat);
    QJsonObject profile =
        QJsonDocument::fromJson(raw.value("ss_profile").toString().toUtf8()).object();
    profile["password"] = member;
    raw.setValue("ss_profile",
                 QString::fromUtf8(QJsonDocument(profile).toJson(QJsonDocument::Compact)));
  }
  // Whether protection keeps its key in a file of ours (no per-user facility of the system).
  static bool keptInAKeyFile() { return !platform::DataProtection::defaultKeyFile().isEmpty(); }
  void writeRaw(const QString& key, const QVariant& value) {
    QSettings raw(settingsFile(), QSettings::IniFormat);
    raw.setValue(key, value);
  }

  QTemporaryDir dir;
};

// Missing entries are no errors: the outer result holds a value, and for profile and email the
// optional inside it is empty. The kill switch is the one switch that defaults to off.
TEST_F(StorageTest, EmptyStoreGivesDefaults) {
  auto storage = open();
  auto profile = QCoro::waitFor(storage->loadProfile());
  ASSERT_TRUE(profile);
  EXPECT_FALSE(*profile);
  auto email = QCoro::waitFor(storage->loadEmail());
  ASSERT_TRUE(email);
  EXPECT_FALSE(*email);
  EXPECT_EQ(QCoro::waitFor(storage->loadThemeMode()).value(), "light");
  EXPECT_EQ(QCoro::waitFor(storage->loadLocale()).value(), "ja");
  EXPECT_EQ(QCoro::waitFor(storage->loadSwitch(StorageService::kAutoReconnect)).value(), true);
  EXPECT_EQ(QCoro::waitFor(storage->loadSwitch(StorageService::kBlockIpv6)).value(), true);
  EXPECT_EQ(QCoro::waitFor(storage->loadSwitch(StorageService::kKillSwitch)).value(), false);
}

TEST_F(StorageTest, ProfileRoundTripsWithThePasswordNeverReadable) {
  // Umlauts, kanji, an emoji, a quote and a backslash exercise both the UTF-8 conversion and the
  // JSON escaping.
  const QString secret = QString::fromUtf8("hunter2-Geheimnis-äö漢字🙂\"\\");
  {
    // The block destroys the service before the raw file is read.
    auto storage = open();
    ASSERT_TRUE(
        QCoro::waitFor(storage->saveProfile(SsProfile("a.example", 1, "first-pw", "m", "e"))));
    ASSERT_TRUE(QCoro::waitFor(
        storage->saveProfile(SsProfile("srv.example", 8388, secret, "AES-256-CFB", "u@x"))));
  }
  const QByteArray raw = rawStore();
  EXPECT_FALSE(raw.contains("hunter2"));
  EXPECT_FALSE(raw.contains("first-pw"));
  EXPECT_FALSE(raw.contains("a.example"));  // only the second save is kept
  const QString member = storedPasswordMember();
  // With AbortOnBase64DecodingErrors the result converts to false at the first illegal character,
  // instead of skipping it.
  EXPECT_TRUE(
      QByteArray::fromBase64Encoding(member.toLatin1(), QByteArray::AbortOnBase64DecodingErrors));
  EXPECT_EQ(member.size() % 4, 0);  // standard Base64 with padding

  auto storage = open();  // a new run reads what the last one wrote
  auto loaded = QCoro::waitFor(storage->loadProfile());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->password(), secret);
  EXPECT_EQ((*loaded)->serverIp(), "srv.example");
  EXPECT_EQ((*loaded)->port(), 8388);
  EXPECT_EQ((*loaded)->method(), "AES-256-CFB");
  EXPECT_EQ((*loaded)->email(), "u@x");

  if (!keptInAKeyFile()) {
    EXPECT_FALSE(QFile::exists(keyFile()));  // the system keeps the key
    return;
  }
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(keyFile()).constData(), &info), 0);
  // The mask removes the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A password stored as plain text is recognized on load, returned, and written back protected.
TEST_F(StorageTest, ReadableLegacyPasswordLoadsAndIsProtectedAtOnce) {
  writeRaw("ss_profile",
           R"({"serverIp":"h","port":443,"password":"plain-legacy","method":"m","email":""})");
  auto storage = open();
  auto loaded = QCoro::waitFor(storage->loadProfile());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->password(), "plain-legacy");
  // The service is still open here, so the load itself must have brought the protected form to the
  // file.
  EXPECT_FALSE(rawStore().contains("plain-legacy"));
  // The second load starts from the protected form and must give the same password. The temporary
  // service lives until the end of the full expression, so it outlasts the task being waited for.
  auto again = QCoro::waitFor(open()->loadProfile());
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->password(), "plain-legacy");
}

TEST_F(StorageTest, PasswordThatNoLongerUnprotectsMeansNoProfile) {
  ASSERT_TRUE(QCoro::waitFor(open()->saveProfile(SsProfile("h", 443, "secret", "m", "e"))));
  // The key is lost (or the store came from another account): the blob stays a blob. Where the
  // system keeps the key, a blob it no longer opens stands for that.
  if (keptInAKeyFile()) {
    ASSERT_TRUE(QFile::remove(keyFile()));
  } else {
    QByteArray blob = QByteArray::fromBase64(storedPasswordMember().toLatin1());
    // Changing bits of the last byte and encoding again keeps the Base64 valid, so it is the
    // unprotecting that fails and not the decoding.
    blob.back() = static_cast<char>(blob.back() ^ 0x5a);
    setStoredPasswordMember(QString::fromLatin1(blob.toBase64()));
  }
  const QByteArray before = rawStore();
  auto loaded = QCoro::waitFor(open()->loadProfile());
  // The load succeeds but holds no profile, just as with an empty store.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  // The file must stay as it was: treating the blob as a plain legacy password would protect it a
  // second time and overwrite it.
  EXPECT_EQ(rawStore(), before);
}

// The written form counts, not the value: 8388.0 is a whole number and 1e3 equals 1000, yet both
// are refused.
TEST_F(StorageTest, PortsWithAFractionOrExponentFailAsTheyDoInTheModel) {
  ASSERT_TRUE(QCoro::waitFor(open()->saveProfile(SsProfile("h", 443, "secret", "m", "e"))));
  QSettings raw(settingsFile(), QSettings::IniFormat);
  const QString saved = raw.value("ss_profile").toString();
  for (const QString port : {"8388.0", "1e3"}) {
    // replace() changes the string it is called on, so each round works on a copy in which
    // "port":443 can still be found. The pattern relies on JSON stored without spaces.
    writeRaw("ss_profile", QString(saved).replace("\"port\":443", "\"port\":" + port));
    const QByteArray before = rawStore();
    const auto loaded = QCoro::waitFor(open()->loadProfile());
    ASSERT_FALSE(loaded) << port.toStdString();
    EXPECT_EQ(loaded.error().message, "port must be an integer");
    EXPECT_EQ(rawStore(), before);
  }
}

TEST_F(StorageTest, DamagedEntriesFailAndStayUntouched) {
  // The entries are broken JSON, valid JSON that is no object, and an object whose port is text.
  // Each is an error, unlike a missing profile, and none may be rewritten by the load.
  for (const QString& damaged : {QString("{not json"), QString("[1]"),
                                 QString(R"({"serverIp":"h","port":"443","password":"x"})")}) {
    writeRaw("ss_profile", damaged);
    const QByteArray before = rawStore();
    EXPECT_FALSE(QCoro::waitFor(open()->loadProfile())) << damaged.toStdString();
    EXPECT_EQ(rawStore(), before);
  }
  writeRaw("theme_mode", QStringList{"a", "b"});  // not text
  EXPECT_FALSE(QCoro::waitFor(open()->loadThemeMode()));
  const std::pair<QString, StorageService::Switch> switches[] = {
      {"auto_reconnect", StorageService::kAutoReconnect},
      {"block_ipv6", StorageService::kBlockIpv6},
      {"kill_switch", StorageService::kKillSwitch},
  };
  for (const auto& [key, setting] : switches) {
    // Only the exact words count, so a capital letter is enough to fail. An entry that is present
    // but blank is an error too and does not fall back to the default.
    for (const QString& damaged : {QString("yes"), QString("True"), QString()}) {
      SCOPED_TRACE((key + ": " + damaged).toStdString());
      writeRaw(key, damaged);
      const auto loaded = QCoro::waitFor(open()->loadSwitch(setting));
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().displayText(),
                "Exception: Stored value of " + key + " is neither true nor false");
    }
  }
}

// The saved values differ from the defaults, with each switch flipped, so a lost write would show
// up as a default. "Dark" keeps its capital, which shows that the text is stored unchanged.
TEST_F(StorageTest, ValuesComeBackAsStoredAndDeleteKeepsTheRest) {
  auto storage = open();
  QCoro::waitFor(storage->saveEmail("me@example.com"));
  QCoro::waitFor(storage->saveThemeMode("Dark"));
  QCoro::waitFor(storage->saveLocale("fr"));
  QCoro::waitFor(storage->saveSwitch(StorageService::kAutoReconnect, false));
  QCoro::waitFor(storage->saveSwitch(StorageService::kBlockIpv6, false));
  QCoro::waitFor(storage->saveSwitch(StorageService::kKillSwitch, true));
  ASSERT_TRUE(QCoro::waitFor(storage->saveProfile(SsProfile("h", 1, "p", "m", "e"))));
  QCoro::waitFor(storage->deleteProfile());

  // Reads through a second service while the first is still open.
  auto reopened = open();
  EXPECT_FALSE(QCoro::waitFor(reopened->loadProfile()).value());
  EXPECT_EQ(QCoro::waitFor(reopened->loadEmail()).value(), QString("me@example.com"));
  EXPECT_EQ(QCoro::waitFor(reopened->loadThemeMode()).value(), "Dark");
  EXPECT_EQ(QCoro::waitFor(reopened->loadLocale()).value(), "fr");
  EXPECT_EQ(QCoro::waitFor(reopened->loadSwitch(StorageService::kAutoReconnect)).value(), false);
  EXPECT_EQ(QCoro::waitFor(reopened->loadSwitch(StorageService::kBlockIpv6)).value(), false);
  EXPECT_EQ(QCoro::waitFor(reopened->loadSwitch(StorageService::kKillSwitch)).value(), true);
}

}  // namespace
