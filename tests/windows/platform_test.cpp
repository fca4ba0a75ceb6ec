// The Windows halves of the platform seams, against the real Windows API (under Wine here).
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/platform/path_text.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "platform/filesystem.h"
#include "platform/network.h"
#include "platform/peer_identity.h"
#include "platform/private_file.h"
#include "platform/service_mode.h"

namespace tessaril::platform {
namespace {

namespace fs = std::filesystem;

// Where the test program and its child program lie.
ProcessSpec child(std::vector<std::string> args, bool capture = true) {
  ProcessSpec launch;
  // A bare name: found in the parent program's own directory, as the service finds its tools.
  launch.program = "test_child";
  launch.args = std::move(args);
  launch.captureOutput = capture;
  return launch;
}

std::string hex(const std::string& s) {
  std::string out;
  char buf[3];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out + "\n";
}

TEST(WindowsProcess, ArgumentsSurviveTheCommandLineParser) {
  // What the child's own start-up code reads back from the one command line it gets.
  const std::vector<std::string> hostile = {
      "",
      " ",
      "\t",
      "plain",
      "two words",
      R"(a"b)",
      R"("quoted")",
      R"(say "hi" now)",
      R"(trailing\)",
      R"(C:\Program Files\)",
      R"(two\\)",
      R"(x y\\)",
      R"(a\"b)",
      R"(a\\"b)",
      R"(\\server\share\)",
      "\"",
      "\\",
      "IMAGENAME eq tun2socks.exe",
      "(Get-NetAdapter -Name 'Tessaril' -ErrorAction SilentlyContinue).ifIndex",
      "パスワード 密码",
  };
  std::vector<std::string> args = {"argv"};
  args.insert(args.end(), hostile.begin(), hostile.end());
  auto result = run(child(args));
  ASSERT_TRUE(result) << result.error().message();
  std::string expected;
  for (const auto& arg : hostile) expected += hex(arg);
  EXPECT_EQ(result->output, expected);
  EXPECT_EQ(result->exitCode, static_cast<int>(hostile.size()));
}

TEST(WindowsProcess, StartsWithTheRequestedSurroundings) {
  auto cwd = child({"cwd"});
  cwd.workingDir = fs::temp_directory_path();
  auto inDir = run(cwd);
  ASSERT_TRUE(inDir) << inDir.error().message();
  std::string temp = fs::temp_directory_path().string();
  while (temp.ends_with('\\')) temp.pop_back();
  EXPECT_EQ(inDir->output, temp + "\n");

  // Standard input is the null device: it ends at once instead of waiting for a console.
  auto input = run(child({"stdin"}));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->output, "0\n");

  auto hidden = child({"window"});
  hidden.hideWindow = true;
  auto shownHidden = run(hidden);
  ASSERT_TRUE(shownHidden);
  EXPECT_EQ(shownHidden->output, "hidden\n");
  auto shownDefault = run(child({"window"}));
  ASSERT_TRUE(shownDefault);
  EXPECT_EQ(shownDefault->output, "default\n");
}

TEST(WindowsProcess, MissingProgramFailsWithThePlatformMessage) {
  ProcessSpec launch;
  launch.program = "no-such-program-tessaril";
  auto started = Process::start(launch);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "no-such-program-tessaril: " + win32::errorMessage(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsProcess, TerminateEndsARunningChild) {
  auto sleeper = Process::start(child({"sleep"}, false));
  ASSERT_TRUE(sleeper) << sleeper.error().message();
  EXPECT_GT(sleeper->pid(), 0);
  EXPECT_TRUE(sleeper->running());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(sleeper->terminate());
  EXPECT_FALSE(sleeper->running());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(sleeper->terminate());
}

TEST(WindowsPrivateFile, OnlySystemAndAdministratorsHaveAccess) {
  const fs::path path = fs::temp_directory_path() / "tessaril-private-test.yaml";
  ASSERT_TRUE(writePrivateFile(path, "password: \"first\"\n"));
  ASSERT_TRUE(writePrivateFile(path, "password: \"second\"\n"));
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  in.close();
  EXPECT_EQ(content.str(), "password: \"second\"\n");

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &sd),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, nullptr);
  std::vector<std::wstring> trustees;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<PSID>(&ace->SidStart), &sid);
    trustees.push_back(sid);
    LocalFree(sid);
  }
  LocalFree(sd);
  // Windows reads back exactly LocalSystem and the Administrators group. Wine keeps no file access
  // lists: it maps them to Unix mode bits and reads back LocalSystem and the Wine user, so what
  // holds in both is that LocalSystem has access and no group of ordinary users does.
  EXPECT_NE(std::find(trustees.begin(), trustees.end(), L"S-1-5-18"), trustees.end());
  for (const wchar_t* everybody : {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545"}) {
    EXPECT_EQ(std::find(trustees.begin(), trustees.end(), everybody), trustees.end()) << everybody;
  }
  fs::remove(path);
}

TEST(WindowsEntry, ExecutablePathAndAppendingLog) {
  EXPECT_EQ(executablePath().value().filename(), "windows_platform_test.exe");
  const fs::path log = fs::temp_directory_path() / "tessaril-append-test.log";
  fs::remove(log);
  for (const char* line : {"one\n", "two\n"}) {
    auto file = openForAppend(log);
    ASSERT_TRUE(file) << file.error().message();
    writeAll(*file, line);
    closeFile(*file);
  }
  std::ifstream in(log, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  in.close();
  EXPECT_EQ(content.str(), "one\ntwo\n");
  fs::remove(log);
}

TEST(WindowsEntry, Utf8TextNamesTheSamePath) {
  // The service's directory reaches the tunnel manager as UTF-8 text; a user folder in Japanese
  // must stay that folder, or the tunnel's files and programs are looked for where none are.
  const std::string text = "C:\\Users\\\xe5\xb1\xb1\xe7\x94\xb0";
  const fs::path path = pathFromUtf8(text);
  EXPECT_EQ(path.wstring(), L"C:\\Users\\\u5c71\u7530");
  EXPECT_EQ(win32::utf8((path / L"quorlink.exe").wstring()), text + "\\quorlink.exe");
}

TEST(WindowsEntry, AConsoleStartIsNotTheServiceManager) {
  auto underManager = startedByServiceManager();
  ASSERT_TRUE(underManager) << underManager.error().message();
  EXPECT_FALSE(*underManager);
}

// What the system's TCP table tells about a connection between two sockets of this process, and
// about its listener. Windows names this process as the owner of each; Wine 8 names process 0 for
// every row (its own processes' and native Linux programs' alike), which this test records, and the
// service then falls back as described in docs/testing.md.
TEST(WindowsPeerIdentity, OwnersOfLoopbackSocketsAsTheSystemNamesThem) {
  asio::io_context io;
  asio::ip::tcp::acceptor listener(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io);
  client.connect(listener.local_endpoint());
  asio::ip::tcp::socket accepted = listener.accept();
  const auto port = listener.local_endpoint().port();
  const bool wine = win32::runningUnderWine();
  const DWORD self = GetCurrentProcessId();

  auto owner = win32::loopbackConnectionOwner(client.local_endpoint().port(), port);
  ASSERT_TRUE(owner) << owner.error().message();
  std::cout << "owner of the client's row: " << *owner << " (this process: " << self
            << (wine ? ", under Wine)" : ")") << std::endl;
  EXPECT_EQ(*owner, wine ? 0 : self);
  EXPECT_FALSE(win32::loopbackConnectionOwner(1, port));
  // The owner-module table names the same owner, with the time the socket was made: on Windows
  // after this process started (a process started later cannot have made it). Wine gives no time.
  auto origin = win32::loopbackConnectionOrigin(client.local_endpoint().port(), port);
  ASSERT_TRUE(origin) << origin.error().message();
  std::cout << "origin of the client's row: pid " << origin->pid << ", made at " << origin->created
            << std::endl;
  EXPECT_EQ(origin->pid, *owner);
  if (!wine) {
    FILETIME created{}, exited{}, kernelTime{}, userTime{};
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernelTime, &userTime));
    EXPECT_GE(origin->created, (ULONGLONG{created.dwHighDateTime} << 32) | created.dwLowDateTime);
  }

  auto peer = systemPeerIdentity()->identify(accepted.local_endpoint(), accepted.remote_endpoint());
  ASSERT_TRUE(peer) << peer.error().message();
  std::cout << "caller: pid " << peer->pid << ", user " << peer->user << ", session "
            << peer->session << (peer->admin ? ", administrator" : "")
            << (peer->assumed ? ", assumed" : "") << std::endl;
  EXPECT_EQ(peer->assumed, wine);
  EXPECT_EQ(peer->pid, wine ? 0 : static_cast<int>(self));
  EXPECT_EQ(peer->user.rfind("S-1-5-", 0), 0u) << peer->user;
  EXPECT_EQ(peer->interactive, peer->session != 0);
  // A test run from a console or a service account is neither sandboxed nor in a container.
  EXPECT_FALSE(peer->lowIntegrity);
  EXPECT_FALSE(peer->appContainer);
  std::cout << "at the console: " << atConsole(peer->user, peer->session) << std::endl;

  const auto held = loopbackPortHolder(port, static_cast<int>(self));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(*held, wine ? PortHolder::unknown : PortHolder::process);
  const auto heldByOther = loopbackPortHolder(port, static_cast<int>(self) + 4);
  ASSERT_TRUE(heldByOther);
  EXPECT_EQ(*heldByOther, wine ? PortHolder::unknown : PortHolder::other);
  listener.close();
  EXPECT_EQ(loopbackPortHolder(port, static_cast<int>(self)), PortHolder::nobody);
}

// The gateway comes from the system's own route table: a dotted address, or nothing without a
// default route; and word of network changes is registered and ended without a fault even where
// the system never sends any (Wine).
TEST(WindowsNetwork, TheDefaultGatewayAndWordOfChangesFailSoft) {
  auto gateway = defaultGateway("Tessaril");
  ASSERT_TRUE(gateway.has_value()) << gateway.error().message();
  if (!gateway->empty()) {
    EXPECT_EQ(std::count(gateway->begin(), gateway->end(), '.'), 3) << *gateway;
  }
  std::cout << "default gateway: \"" << *gateway << "\"\n";
  for (int i = 0; i < 2; ++i) {
    NetworkChangeWatch watch([] {});
    std::cout << "network change word: "
              << (watch.started() ? std::string("registered") : watch.started().error().message())
              << "\n";
  }
}

// The tunnel's traffic figures come from GetIfEntry2 by index: the loopback's counters grow by
// what goes over it.
TEST(WindowsNetwork, InterfaceCountersGrowWithTraffic) {
  const auto getIfTable2 = win32::iphlpapi<decltype(&GetIfTable2)>("GetIfTable2");
  const auto freeMibTable = win32::iphlpapi<decltype(&FreeMibTable)>("FreeMibTable");
  ASSERT_TRUE(getIfTable2 && freeMibTable);
  MIB_IF_TABLE2* table = nullptr;
  ASSERT_EQ(getIfTable2(&table), NO_ERROR);
  NET_IFINDEX index = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    if (table->Table[i].Type == IF_TYPE_SOFTWARE_LOOPBACK) index = table->Table[i].InterfaceIndex;
  }
  freeMibTable(table);
  ASSERT_NE(index, 0u) << "no loopback interface";
  const auto before = interfaceCounters(index);
  ASSERT_TRUE(before.has_value()) << before.error().message();

  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(io), server(io);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  const std::string block(256 * 1024, 'x');
  asio::write(client, asio::buffer(block));
  std::string received(block.size(), '\0');
  asio::read(server, asio::buffer(received));

  const auto after = interfaceCounters(index);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  std::cout << "loopback (index " << index << "): received " << before->received << " -> "
            << after->received << ", sent " << before->sent << " -> " << after->sent << "\n";
  EXPECT_GE(after->received, before->received + block.size());
  EXPECT_GE(after->sent, before->sent + block.size());
  EXPECT_FALSE(interfaceCounters(0x7fffffff).has_value());
}

}  // namespace
}  // namespace tessaril::platform
