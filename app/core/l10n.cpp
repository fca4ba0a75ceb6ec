/*
 * Finds a text by language code and key in tables compiled into the program. t() turns both
 * arguments into UTF-8, textsOf() picks the table for the code, and lookup() searches it; a miss
 * at either step sends the key to the Japanese table, and a second miss returns the key itself.
 * The tables sit in one function-local static that is filled on the first call and read-only
 * afterwards, so the pointers the helpers pass back stay valid while the program runs.
 */
#include "core/l10n.h"

#include <map>
#include <string_view>

namespace tessaril::app {
namespace {

using Texts = std::map<std::string_view, std::string_view, std::less<>>;

// One language with its texts. The members hold views, not copies, so whatever fills them must
// outlive the table; the string literals below do, since they last as long as the program.
struct Language {
  // Compared whole and byte for byte in textsOf(), so "zh-CN" or "EN" finds no table and ends in
  // the Japanese texts.
  std::string_view code;
  // Keys are unique: a key written twice in one language's list leaves one entry and raises no
  // error.
  Texts texts;
};

// Order of the languages: "ja" (default and fallback), "en", "zh".
const Language& language(std::size_t i) {
  // Filled once, on the first call; C++ guarantees that threads arriving together wait for that
  // one initialisation. The literals must reach the compiler as UTF-8, since t() decodes them as
  // such. A new key belongs in all three lists: one left out of "en" or "zh" shows its Japanese
  // text there, and one left out of "ja" as well shows the bare key.
  static const Language kTable[] = {
      {"ja",
       {
           {"appTitle", "Tessaril VPN"},
           {"connected", "接続済み"},
           {"connecting", "接続中..."},
           {"disconnecting", "切断中..."},
           {"disconnected", "未接続"},
           {"tapConnect", "クリックして接続"},
           {"tapDisconnect", "クリックして切断"},
           {"noProfile", "接続情報をインポートしてください"},
           {"import_", "インポート"},
           {"settings", "設定"},
           {"server", "サーバー"},
           {"port", "ポート"},
           {"protocol", "プロトコル"},
           {"encryption", "暗号化方式"},
           {"importTitle", "接続情報インポート"},
           {"emailLabel", "メールアドレス"},
           {"emailHint", "登録メールアドレスを入力"},
           {"passwordLabel", "パスワード"},
           {"passwordHint", "メールに記載のパスワード"},
           {"importBtn", "インポート"},
           {"importSuccess", "接続情報をインポートしました"},
           {"importFailed", "接続情報の取得に失敗しました"},
           {"noSubscription", "サブスクリプションが見つかりません"},
           {"passwordMismatch", "パスワードが一致する接続情報が見つかりません"},
           {"deleteProfile", "プロファイルを削除"},
           {"website", "ウェブサイト"},
           {"contact", "お問い合わせ"},
           {"serviceSetup", "Tessaril VPN セットアップ"},
           {"serviceSetupDesc",
            "Tessaril Shadowsocks "
            "VPNサービスの\nインストールが必要です。\n管理者権限が1回だけ求められます。"},
           {"installService", "インストール"},
           {"serviceError", "サービスの起動に失敗しました"},
           {"uninstallService", "サービスをアンインストール"},
           {"errConnectFailed",
            "接続できませんでした。接続情報を確認して、もう一度お試しください。"},
           {"errServiceStopped",
            "VPNサービスが停止しました。続く場合はサービスを再インストールしてください。"},
           {"errSetupFailed", "セットアップを完了できませんでした。もう一度お試しください。"},
           {"minimize", "最小化"},
           {"maximize", "最大化"},
           {"restore", "元に戻す"},
           {"close", "閉じる"},
           {"lightTheme", "ライトテーマに切り替え"},
           {"darkTheme", "ダークテーマに切り替え"},
           {"language_ja", "日本語"},
           {"language_en", "English"},
           {"language_zh", "中文"},
           {"connectAction", "接続"},
           {"disconnectAction", "切断"},
           {"reconnecting", "再接続中…"},
           {"waitingForNetwork", "ネットワーク待機中…"},
           {"autoReconnect", "自動的に再接続"},
           {"blockIpv6", "接続中はIPv6をブロック"},
           {"killSwitch", "キルスイッチ"},
           {"killSwitchHint",
            "VPNを通らない通信をすべて遮断します。接続中や再接続中も遮断します。"},
           {"trayShow", "Tessaril VPN を表示"},
           {"trayQuit", "終了"},
           {"noticeDropped", "VPN接続が切断されました。"},
           {"noticeReconnecting", "VPN接続が途切れたため、再接続しています…"},
           {"noticeReconnected", "VPNに再接続しました。"},
           {"noticeKeepsRunning",
            "Tessaril VPN "
            "は通知領域で動作を続けます。終了するにはアイコンのメニューから「終了」を選んでください"
            "。"},
           {"closeToTray", "閉じるときは通知領域に格納"},
           {"startWithWindows", "Windows の起動時に開始"},
           {"connectOnStart", "起動時に接続"},
           {"desktopHeading", "デスクトップ"},
           {"download", "ダウンロード"},
           {"upload", "アップロード"},
       }},
      {"en",
       {
           {"appTitle", "Tessaril VPN"},
           {"connected", "Connected"},
           {"connecting", "Connecting..."},
           {"disconnecting", "Disconnecting..."},
           {"disconnected", "Disconnected"},
           {"tapConnect", "Click to connect"},
           {"tapDisconnect", "Click to disconnect"},
           {"noProfile", "Import connection info to start"},
           {"import_", "Import"},
           {"settings", "Settings"},
           {"server", "Server"},
           {"port", "Port"},
           {"protocol", "Protocol"},
           {"encryption", "Encryption"},
           {"importTitle", "Import Connection"},
           {"emailLabel", "Email Address"},
           {"emailHint", "Enter your registered email"},
           {"passwordLabel", "Password"},
           {"passwordHint", "Password from your email"},
           {"importBtn", "Import"},
           {"importSuccess", "Profile imported successfully"},
           {"importFailed", "Failed to fetch connection info"},
           {"noSubscription", "No subscription found"},
           {"passwordMismatch", "No connection found matching this password"},
           {"deleteProfile", "Delete Profile"},
           {"website", "Website"},
           {"contact", "Contact Us"},
           {"serviceSetup", "Tessaril VPN Setup"},
           {"serviceSetupDesc",
            "Tessaril Shadowsocks VPN service\nneeds to be installed.\nAdministrator permission "
            "will be requested once."},
           {"installService", "Install"},
           {"serviceError", "Failed to start service"},
           {"uninstallService", "Uninstall Service"},
           {"errConnectFailed", "Could not connect. Check the connection info and try again."},
           {"errServiceStopped",
            "The VPN service stopped. If this keeps happening, reinstall the service."},
           {"errSetupFailed", "Setup could not finish. Please try again."},
           {"minimize", "Minimize"},
           {"maximize", "Maximize"},
           {"restore", "Restore Down"},
           {"close", "Close"},
           {"lightTheme", "Switch to light theme"},
           {"darkTheme", "Switch to dark theme"},
           {"language_ja", "日本語"},
           {"language_en", "English"},
           {"language_zh", "中文"},
           {"connectAction", "Connect"},
           {"disconnectAction", "Disconnect"},
           {"reconnecting", "Reconnecting…"},
           {"waitingForNetwork", "Waiting for network…"},
           {"autoReconnect", "Reconnect automatically"},
           {"blockIpv6", "Block IPv6 while connected"},
           {"killSwitch", "Kill switch"},
           {"killSwitchHint",
            "Blocks all internet traffic outside the VPN, also while it connects or reconnects."},
           {"trayShow", "Show Tessaril VPN"},
           {"trayQuit", "Quit"},
           {"noticeDropped", "The VPN connection was lost."},
           {"noticeReconnecting", "The VPN connection dropped. Reconnecting…"},
           {"noticeReconnected", "The VPN is connected again."},
           {"noticeKeepsRunning",
            "Tessaril VPN keeps running in the notification area. To quit, choose Quit in its "
            "icon's menu."},
           {"closeToTray", "Close to notification area"},
           {"startWithWindows", "Start with Windows"},
           {"connectOnStart", "Connect on start"},
           {"desktopHeading", "Desktop"},
           {"download", "Download"},
           {"upload", "Upload"},
       }},
      {"zh",
       {
           {"appTitle", "Tessaril VPN"},
           {"connected", "已连接"},
           {"connecting", "连接中..."},
           {"disconnecting", "断开中..."},
           {"disconnected", "未连接"},
           {"tapConnect", "点击连接"},
           {"tapDisconnect", "点击断开"},
           {"noProfile", "请导入连接信息"},
           {"import_", "导入"},
           {"settings", "设置"},
           {"server", "服务器"},
           {"port", "端口"},
           {"protocol", "协议"},
           {"encryption", "加密方式"},
           {"importTitle", "导入连接信息"},
           {"emailLabel", "邮箱地址"},
           {"emailHint", "输入注册邮箱"},
           {"passwordLabel", "密码"},
           {"passwordHint", "邮件中的密码"},
           {"importBtn", "导入"},
           {"importSuccess", "连接信息导入成功"},
           {"importFailed", "获取连接信息失败"},
           {"noSubscription", "未找到订阅"},
           {"passwordMismatch", "未找到匹配密码的连接信息"},
           {"deleteProfile", "删除配置"},
           {"website", "网站"},
           {"contact", "联系我们"},
           {"serviceSetup", "Tessaril VPN 设置"},
           {"serviceSetupDesc", "需要安装Tessaril Shadowsocks VPN服务。\n仅需一次管理员权限。"},
           {"installService", "安装"},
           {"serviceError", "服务启动失败"},
           {"uninstallService", "卸载服务"},
           {"errConnectFailed", "无法连接。请检查连接信息后重试。"},
           {"errServiceStopped", "VPN服务已停止。如果反复出现，请重新安装服务。"},
           {"errSetupFailed", "安装未能完成，请重试。"},
           {"minimize", "最小化"},
           {"maximize", "最大化"},
           {"restore", "向下还原"},
           {"close", "关闭"},
           {"lightTheme", "切换到浅色主题"},
           {"darkTheme", "切换到深色主题"},
           {"language_ja", "日本語"},
           {"language_en", "English"},
           {"language_zh", "中文"},
           {"connectAction", "连接"},
           {"disconnectAction", "断开连接"},
           {"reconnecting", "正在重新连接…"},
           {"waitingForNetwork", "等待网络…"},
           {"autoReconnect", "自动重新连接"},
           {"blockIpv6", "连接时阻止 IPv6"},
           {"killSwitch", "断网保护"},
           {"killSwitchHint", "阻止 VPN 之外的所有网络流量，连接或重新连接期间也是如此。"},
           {"trayShow", "显示 Tessaril VPN"},
           {"trayQuit", "退出"},
           {"noticeDropped", "VPN 连接已断开。"},
           {"noticeReconnecting", "VPN 连接中断，正在重新连接…"},
           {"noticeReconnected", "VPN 已重新连接。"},
           {"noticeKeepsRunning",
            "Tessaril VPN 将在通知区域继续运行。要退出，请在图标菜单中选择“退出”。"},
           {"closeToTray", "关闭时最小化到通知区域"},
           {"startWithWindows", "开机时启动"},
           {"connectOnStart", "启动时自动连接"},
           {"desktopHeading", "桌面"},
           {"download", "下载"},
           {"upload", "上传"},
       }},
  };
  // No bounds check: i must be 0, 1 or 2, which the loop in textsOf() ensures. The reference
  // points into the static table, so addresses taken from it outlive the call.
  return kTable[i];
}

// Finds the table of a language by trying the three in order. "zh" fails at 0 and 1 and matches at
// 2; "fr" or an empty code matches none and gives null, which lookup() accepts.
const Texts* textsOf(std::string_view code) {
  // The bound 3 repeats the number of entries in kTable by hand. A fourth language needs 4 here,
  // or it is never found; a bound above the number of entries would read past the array.
  for (std::size_t i = 0; i < 3; ++i) {
    if (language(i).code == code) return &language(i).texts;
  }
  return nullptr;
}

// Returns a pointer to the stored text instead of the text, so that a missing key (null) stays
// distinct from a text that is present but empty. The map does not change after it is built, so
// the pointer stays good.
const std::string_view* lookup(const Texts* texts, std::string_view key) {
  // Lets t() nest the two helpers without a test in between: an unknown language and an unknown
  // key come out as the same null.
  if (texts == nullptr) return nullptr;
  auto it = texts->find(key);
  return it == texts->end() ? nullptr : &it->second;
}

}  // namespace

// Example: "port" with "en" gives "Port" in the first lookup. With "fr" there is no table, so the
// Japanese one gives "ポート". "noSuchKey" with "en" misses in both tables and comes back unchanged,
// so a mistyped key shows in the result instead of a blank.
QString t(const QString& key, const QString& languageCode) {
  // Both byte arrays need names: the views below point into their buffers, and a view of an
  // unnamed toUtf8() result would dangle once its statement ended.
  const QByteArray k = key.toUtf8();
  const QByteArray code = languageCode.toUtf8();
  const std::string_view keyView(k.constData(), static_cast<std::size_t>(k.size()));
  const std::string_view* text = lookup(
      textsOf(std::string_view(code.constData(), static_cast<std::size_t>(code.size()))), keyView);
  // Also runs when the language was "ja" itself; the repeated search then misses again and the key
  // is returned.
  if (text == nullptr) text = lookup(textsOf("ja"), keyView);
  if (text == nullptr) return key;
  // The size goes along because a string_view promises no terminating zero. The result is a
  // QString of its own, independent of the table.
  return QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()));
}

}  // namespace tessaril::app
