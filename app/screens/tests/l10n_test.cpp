/*
 * Checks the text lookup `t(key, language)`, the mapping from a raw error text to a headline key,
 * and the line breaking of `balancedLines`. A table of expected texts drives the exact comparison,
 * the glyph check and the Japanese line breaks; the other tests bring their own literals. The
 * tests only read the table and share nothing else, so they can run in any order. Those that
 * measure or inspect fonts need the application's font setup in place first.
 */
#include "core/l10n.h"

#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QList>

#include "models/failure.h"
#include "screens/widgets/labels.h"

namespace tessaril::app {
namespace {

// One key with its expected text per language. The texts are UTF-8 bytes, which is why the tests
// pass them through `QString::fromUtf8` before comparing.
struct Row {
  const char* key;
  const char* ja;
  const char* en;
  const char* zh;
};

// The product's text table, written out independently of the implementation.
const Row kRows[] = {
    {"appTitle", "Tessaril VPN", "Tessaril VPN", "Tessaril VPN"},
    {"connected", "接続済み", "Connected", "已连接"},
    {"connecting", "接続中...", "Connecting...", "连接中..."},
    {"disconnecting", "切断中...", "Disconnecting...", "断开中..."},
    {"disconnected", "未接続", "Disconnected", "未连接"},
    {"tapConnect", "クリックして接続", "Click to connect", "点击连接"},
    {"tapDisconnect", "クリックして切断", "Click to disconnect", "点击断开"},
    {"noProfile", "接続情報をインポートしてください", "Import connection info to start",
     "请导入连接信息"},
    {"import_", "インポート", "Import", "导入"},
    {"settings", "設定", "Settings", "设置"},
    {"server", "サーバー", "Server", "服务器"},
    {"port", "ポート", "Port", "端口"},
    {"protocol", "プロトコル", "Protocol", "协议"},
    {"encryption", "暗号化方式", "Encryption", "加密方式"},
    {"importTitle", "接続情報インポート", "Import Connection", "导入连接信息"},
    {"emailLabel", "メールアドレス", "Email Address", "邮箱地址"},
    {"emailHint", "登録メールアドレスを入力", "Enter your registered email", "输入注册邮箱"},
    {"passwordLabel", "パスワード", "Password", "密码"},
    {"passwordHint", "メールに記載のパスワード", "Password from your email", "邮件中的密码"},
    {"importBtn", "インポート", "Import", "导入"},
    {"importSuccess", "接続情報をインポートしました", "Profile imported successfully",
     "连接信息导入成功"},
    {"importFailed", "接続情報の取得に失敗しました", "Failed to fetch connection info",
     "获取连接信息失败"},
    {"noSubscription", "サブスクリプションが見つかりません", "No subscription found", "未找到订阅"},
    {"passwordMismatch", "パスワードが一致する接続情報が見つかりません",
     "No connection found matching this password", "未找到匹配密码的连接信息"},
    {"deleteProfile", "プロファイルを削除", "Delete Profile", "删除配置"},
    {"website", "ウェブサイト", "Website", "网站"},
    {"contact", "お問い合わせ", "Contact Us", "联系我们"},
    {"serviceSetup", "Tessaril VPN セットアップ", "Tessaril VPN Setup", "Tessaril VPN 设置"},
    {"serviceSetupDesc",
     "Tessaril Shadowsocks "
     "VPNサービスの\nインストールが必要です。\n管理者権限が1回だけ求められます。",
     "Tessaril Shadowsocks VPN service\nneeds to be installed.\nAdministrator permission will be "
     "requested once.",
     "需要安装Tessaril Shadowsocks VPN服务。\n仅需一次管理员权限。"},
    {"installService", "インストール", "Install", "安装"},
    {"serviceError", "サービスの起動に失敗しました", "Failed to start service", "服务启动失败"},
    {"uninstallService", "サービスをアンインストール", "Uninstall Service", "卸载服务"},
    {"errConnectFailed", "接続できませんでした。接続情報を確認して、もう一度お試しください。",
     "Could not connect. Check the connection info and try again.",
     "无法连接。请检查连接信息后重试。"},
    {"errServiceStopped",
     "VPNサービスが停止しました。続く場合はサービスを再インストールしてください。",
     "The VPN service stopped. If this keeps happening, reinstall the service.",
     "VPN服务已停止。如果反复出现，请重新安装服务。"},
    {"errSetupFailed", "セットアップを完了できませんでした。もう一度お試しください。",
     "Setup could not finish. Please try again.", "安装未能完成，请重试。"},
    {"minimize", "最小化", "Minimize", "最小化"},
    {"maximize", "最大化", "Maximize", "最大化"},
    {"restore", "元に戻す", "Restore Down", "向下还原"},
    {"close", "閉じる", "Close", "关闭"},
    {"lightTheme", "ライトテーマに切り替え", "Switch to light theme", "切换到浅色主题"},
    {"darkTheme", "ダークテーマに切り替え", "Switch to dark theme", "切换到深色主题"},
    {"language_ja", "日本語", "日本語", "日本語"},
    {"language_en", "English", "English", "English"},
    {"language_zh", "中文", "中文", "中文"},
    {"connectAction", "接続", "Connect", "连接"},
    {"disconnectAction", "切断", "Disconnect", "断开连接"},
    {"reconnecting", "再接続中…", "Reconnecting…", "正在重新连接…"},
    {"waitingForNetwork", "ネットワーク待機中…", "Waiting for network…", "等待网络…"},
    {"autoReconnect", "自動的に再接続", "Reconnect automatically", "自动重新连接"},
    {"blockIpv6", "接続中はIPv6をブロック", "Block IPv6 while connected", "连接时阻止 IPv6"},
    {"killSwitch", "キルスイッチ", "Kill switch", "断网保护"},
    {"killSwitchHint", "VPNを通らない通信をすべて遮断します。接続中や再接続中も遮断します。",
     "Blocks all internet traffic outside the VPN, also while it connects or reconnects.",
     "阻止 VPN 之外的所有网络流量，连接或重新连接期间也是如此。"},
};

TEST(L10n, EveryKeyHasExactlyTheTableTextInEachLanguage) {
  // Pins the size of the table, so a row added or dropped here has to be a deliberate change. The
  // loop below visits only these rows and would not notice a lost one.
  ASSERT_EQ(std::size(kRows), 52u);
  for (const Row& r : kRows) {
    EXPECT_EQ(t(r.key, "ja"), QString::fromUtf8(r.ja)) << r.key;
    EXPECT_EQ(t(r.key, "en"), QString::fromUtf8(r.en)) << r.key;
    EXPECT_EQ(t(r.key, "zh"), QString::fromUtf8(r.zh)) << r.key;
  }
}

// Every character of every language has a glyph in the UI font or its fallbacks: no boxes.
TEST(L10n, EveryTextHasGlyphs) {
  // The braces matter: with parentheses this would declare a function named `fm`, not a variable.
  // The metrics are those of the application's default font.
  const QFontMetrics fm{QFont()};
  for (const Row& r : kRows) {
    for (const char* text : {r.ja, r.en, r.zh}) {
      // Goes by whole code points, so a character outside the 16-bit range is looked up once and
      // not as two surrogate halves.
      for (uint ch : QString::fromUtf8(text).toUcs4()) {
        // A newline, as in serviceSetupDesc, is a line break and is never drawn, so it needs no
        // glyph.
        if (ch != '\n') {
          EXPECT_TRUE(fm.inFontUcs4(ch)) << r.key << " U+" << std::hex << ch;
        }
      }
    }
  }
}

// The codes are near misses: "EN" differs only in case, "en-US" and "zh_CN" begin with a known
// code. A lookup that ignored case or matched prefixes would return "Settings" or "设置" and fail
// here.
TEST(L10n, UnknownLanguageFallsBackToJapaneseWithoutPrefixMatching) {
  for (const char* code : {"fr", "", "EN", "en-US", "zh_CN"}) {
    EXPECT_EQ(t("settings", code), QString::fromUtf8("設定")) << code;
  }
}

// "import" lacks the underscore of `import_`, and "Settings" differs from `settings` only in case,
// so keys must match exactly. An unknown key comes back as it is, even when the language is
// unknown too.
TEST(L10n, UnknownKeyYieldsItselfInEveryLanguage) {
  for (const char* code : {"ja", "en", "zh", "fr"}) {
    EXPECT_EQ(t("import", code), "import");
    EXPECT_EQ(t("Settings", code), "Settings");
    EXPECT_EQ(t("", code), "");
  }
  EXPECT_EQ(t("import_", "en"), "Import");
}

// The headline above an error text: the kinds the app knows, in the user's language; anything
// else (a platform's own words, a near miss) gets none and shows its text alone.
TEST(L10n, ErrorTextsGetTheHeadlineOfTheirKind) {
  // A null `key` means that no headline is expected. A null `en` means that only the key is
  // compared, as an earlier row with the same key already checks its text.
  const struct {
    const char* shown;
    const char* key;  // nullptr: no headline
    const char* en;
  } cases[] = {
      {"Exception: start tun2socks: exit status 1", "errConnectFailed",
       "Could not connect. Check the connection info and try again."},
      {"Exception: Cannot resolve: vpn.example", "errConnectFailed", nullptr},
      {"TimeoutException: Command timed out: vpn_connect", "errConnectFailed", nullptr},
      {"Exception: kill switch: the firewall filters cannot be set", "errConnectFailed", nullptr},
      {"Bad state: Connection lost", "errServiceStopped",
       "The VPN service stopped. If this keeps happening, reinstall the service."},
      {"Bad state: Not connected to service", "errServiceStopped", nullptr},
      {"service_disconnected", "errServiceStopped", nullptr},
      {"Exception: service stopping", "errServiceStopped", nullptr},
      {"Install failed", "errSetupFailed", "Setup could not finish. Please try again."},
      {"Service start failed", "errSetupFailed", nullptr},
      {"IPC connect failed", "errSetupFailed", nullptr},
      {"powershell: not found", nullptr, nullptr},
      {"start tun2socks: exit status 1", nullptr, nullptr},
      {"exception: lower case", nullptr, nullptr},
      {"Install failed: 5", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::optional<QString> key = failureHeadlineKey(QString::fromUtf8(c.shown));
    if (c.key == nullptr) {
      EXPECT_FALSE(key.has_value());
      // The checks below read `*key`, which is not allowed on an empty optional.
      continue;
    }
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.key);
    if (c.en != nullptr) {
      EXPECT_EQ(t(*key, "en"), c.en);
    }
    // `t` returns an unknown key unchanged in every language. A headline key absent from the text
    // table would therefore give equal strings here and fail.
    for (const char* lang : {"ja", "zh"}) EXPECT_NE(t(*key, lang), t(*key, "en")) << lang;
  }
}

// Japanese lines break between phrases, never inside a word of kanji or katakana ("接 / 続情報"),
// at every width that holds the longest phrase; the lines together are the text.
TEST(L10n, JapaneseLinesBreakBetweenPhrases) {
  // True when a break between `a` and `b` would split a word: both are kanji (U+4E00 to U+9FFF) or
  // both are katakana (U+30A0 to U+30FF, which includes the long vowel mark). "接" before "続"
  // counts, while a kanji next to a katakana or any hiragana does not.
  auto inWord = [](QChar a, QChar b) {
    auto kanji = [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; };
    auto katakana = [](QChar c) { return c.unicode() >= 0x30A0 && c.unicode() <= 0x30FF; };
    return (kanji(a) && kanji(b)) || (katakana(a) && katakana(b));
  };
  // The size is set in pixels because the widths below are pixels too, so the screen's resolution
  // does not shift the breaks.
  QFont font;
  font.setPixelSize(14);
  for (const Row& r : kRows) {
    const QString text = QString::fromUtf8(r.ja);
    for (int width = 200; width <= 420; width += 10) {
      const QStringList lines = balancedLines(text, font, width);
      // Spaces and newlines are left out on both sides, since a break may take their place; every
      // other character must survive in order. `remove` edits in place, hence the copy of `text`.
      EXPECT_EQ(lines.join(QString()).remove(' '), QString(text).remove('\n').remove(' '))
          << r.key << " at " << width;
      for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QString& line = lines[i];
        const QString& next = lines[i + 1];
        // `back()` and `front()` need a non-empty string.
        if (line.isEmpty() || next.isEmpty()) continue;
        EXPECT_FALSE(inWord(line.back(), next.front()))
            << r.key << " at " << width << ": " << qPrintable(lines.join('|'));
      }
    }
  }
  // Chinese and English still wrap as before: Chinese between any characters, English at spaces.
  EXPECT_GT(balancedLines(t("errServiceStopped", "zh"), font, 160).size(), 1);
  EXPECT_GT(balancedLines(t("errServiceStopped", "en"), font, 160).size(), 1);
}

// The newlines are part of the text: they make three lines in Japanese and English and two in
// Chinese.
TEST(L10n, SetupDescriptionKeepsItsLineBreaks) {
  EXPECT_EQ(t("serviceSetupDesc", "ja").count('\n'), 2);
  EXPECT_EQ(t("serviceSetupDesc", "en").count('\n'), 2);
  EXPECT_EQ(t("serviceSetupDesc", "zh").count('\n'), 1);
}

}  // namespace
}  // namespace tessaril::app
