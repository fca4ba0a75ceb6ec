// The app's Qt-free Windows halves under Wine: real processes, the real resolver, the real service
// control tool. The child program of the Windows tests lies beside this test.

#include <winsock2.h>
// After winsock2.h:
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/process.h"
#include "common/platform/system_paths.h"
#include "platform/elevation.h"
#include "platform/host_resolver.h"
#include "platform/installed_service.h"
#include "platform/program_path.h"
#include "platform/service_channel.h"
#include "platform/service_state.h"

using namespace tessaril::app::platform;
using tessaril::platform::ProcessSpec;
using tessaril::platform::RunResult;

namespace {

namespace fs = std::filesystem;

// As the app's process runner starts its tools.
tessaril::Result<RunResult> runTool(const std::string& program,
                                    const std::vector<std::string>& args) {
  ProcessSpec launch;
  launch.program = program;
  launch.args = args;
  // The tests read the child's answer and the tool's text from `output`, which is filled only when
  // capture is asked for.
  launch.captureOutput = true;
  launch.noConsoleWindow = true;
  return tessaril::platform::run(launch);
}

fs::path ownDirectory() {
  // A failure is recorded with EXPECT_TRUE because ASSERT_TRUE returns without a value and does
  // not compile in a function that returns a path. `value_or` then carries on with an empty path.
  // The cast to char8_t makes fs::path read the bytes as UTF-8 instead of in the ANSI code page.
  const auto own = ownProgramPath();
  EXPECT_TRUE(own);
  return fs::path(reinterpret_cast<const char8_t*>(own.value_or("").c_str())).parent_path();
}

std::string utf8(const fs::path& path) {
  // char8_t is a type of its own, so the bytes are copied one by one into the plain string that
  // ProcessSpec takes.
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// The child's "argv" answer (one line of hex per argument) read back into the arguments.
std::vector<std::string> decodeArgv(const std::string& output) {
  // "6162\n\n" becomes {"ab", ""}: two digits make one byte, a newline ends an argument, and an
  // empty line is an empty argument. What follows the last newline is dropped. Lines must end in a
  // bare '\n', as std::stoi throws on a pair that does not start with a hex digit.
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\n') {
      args.push_back(std::exchange(current, {}));
    } else if (i + 1 < output.size()) {
      current += static_cast<char>(std::stoi(output.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  return args;
}

// A copy of the child in a folder named outside the ANSI code page, with a blank.
class ChildInUnicodeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / L"テスト 子ども";
    fs::create_directories(folder);
    child = folder / L"子.exe";
    // Overwriting lets the test start even when an interrupted run left its folder behind.
    fs::copy_file(ownDirectory() / "test_child.exe", child, fs::copy_options::overwrite_existing);
  }
  // Windows does not delete a program that is still running. The test has its exit code by now, so
  // the copy can go.
  void TearDown() override { fs::remove_all(folder); }

  fs::path folder;
  fs::path child;
};

TEST(AppProcessTest, ConsoleProgramGivesOutputAndExitCode) {
  // A Windows process receives a single command line, so these arguments strain its quoting: a
  // blank, an empty string, characters outside the ANSI code page (the last one a surrogate pair
  // in UTF-16), and a quote with a backslash at the end.
  const std::vector<std::string> args{"plain", "two words", "", "ä漢字🙂", R"(q"uote\)"};
  const auto done = runTool("test_child", [&] {
    std::vector<std::string> all{"argv"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }());
  ASSERT_TRUE(done) << done.error().message();
  // "argv" selects the child's answer and is not counted, so 5 is expected here. A lost empty
  // argument would show as 4.
  EXPECT_EQ(done->exitCode, static_cast<int>(args.size()));
  EXPECT_EQ(decodeArgv(done->output), args);
}

TEST(AppProcessTest, MissingProgramFailsWithTheSystemsText) {
  const auto missing = runTool("tessaril-no-such-program", {});
  ASSERT_FALSE(missing);
  // Only the prefix is compared, because the system's text after it depends on the language of
  // Windows.
  EXPECT_TRUE(missing.error().message().starts_with("tessaril-no-such-program: "))
      << missing.error().message();
}

TEST_F(ChildInUnicodeFolder, ProgramByFullPathKnowsItsOwnPath) {
  const auto done = runTool(utf8(child), {"ownpath"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->exitCode, 0);
  std::string text = done->output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const fs::path reported(reinterpret_cast<const char8_t*>(text.c_str()));
  EXPECT_TRUE(reported.is_absolute()) << text;
  EXPECT_EQ(reported.filename(), child.filename()) << text;
  // `equivalent` compares the files themselves, so another spelling of the temporary folder
  // passes, such as a short 8.3 name.
  EXPECT_TRUE(fs::equivalent(reported, child)) << text;
}

TEST(AppProcessTest, OwnProgramPathIsThisTest) {
  const auto own = ownProgramPath();
  ASSERT_TRUE(own) << own.error().message();
  const fs::path path(reinterpret_cast<const char8_t*>(own->c_str()));
  EXPECT_TRUE(path.is_absolute());
  // This is the name of the test's own executable, so renaming the program means changing it here
  // too.
  EXPECT_EQ(path.filename(), "app_windows_test.exe");
  EXPECT_TRUE(fs::exists(path));
}

TEST(AppElevationTest, TheOuterPowershellGetsTheCommandIntact) {
  // The child stands in for PowerShell: it shows the arguments exactly as it received them.
  const std::string script =
      "& 'C:\\Users\\Ann O''Neil\\テスト\\D\u2019\u2019Angelo\\tessaril-svc.exe' install\n"
      "sc.exe start Tessaril\n";
  // The script mixes what a second layer of quoting could damage: doubled quotes, line breaks and
  // characters outside ASCII. PowerShell also takes U+2019 for a single quote, which is why it is
  // doubled as well. Nothing is elevated or installed here, as only the passing on of the
  // arguments is compared.
  const std::vector<std::string> args{
      "-NoProfile", "-Command", elevatedCommand(tessaril::platform::systemPowershell(), script)};
  std::vector<std::string> all{"argv"};
  all.insert(all.end(), args.begin(), args.end());
  const auto done = runTool("test_child", all);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(decodeArgv(done->output), args);
}

TEST(AppElevationTest, TheSystemsPowershellRuns) {
  const auto done =
      runTool(tessaril::platform::systemPowershell(), {"-NoProfile", "-Command", "exit"});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->exitCode, 0);
}

TEST(AppInstalledServiceTest, TheManagersBinaryPathNamesTheProgram) {
  const std::string name = "TessarilProgramPathTest";
  const std::wstring program = LR"("C:\Program Files\Tessaril VPN\bin\tessaril-svc.exe")";
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  // The manager stores the path without looking for the file, and the service is never started, so
  // the program need not exist.
  SC_HANDLE service = CreateServiceW(manager, L"TessarilProgramPathTest", nullptr,
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, program.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  const auto found = installedServiceProgram(name);
  // The clean-up comes before the checks on `found`, because a failing ASSERT_TRUE leaves the test
  // at once. The service would then stay registered and CreateServiceW would fail in the next run.
  // Deletion takes effect once the open handles are closed.
  DeleteService(service);
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  ASSERT_TRUE(found) << found.error().message();
  // The path was registered in quotes because of its blanks, and is expected back without them.
  EXPECT_EQ(*found, std::optional<std::string>(R"(C:\Program Files\Tessaril VPN\bin\tessaril-svc.exe)"));

  const auto absent = installedServiceProgram("TessarilNoSuchService");
  // An unknown service is an answer, not an error: the outer result succeeds and the optional
  // inside is empty.
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_EQ(*absent, std::nullopt);
}

TEST(AppHostLookupTest, LocalhostResolvesAndAUnicodeNameFailsCleanly) {
  const auto local = resolveHost("localhost", AddressFamily::ipv4Only);
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  EXPECT_EQ(local->front(), "127.0.0.1");

  // The top-level name "invalid" is reserved and never resolves, so this fails on any network.
  const auto unknown = resolveHost("テスト.invalid", AddressFamily::any);
  ASSERT_FALSE(unknown);
  EXPECT_FALSE(unknown.error().message().empty());
}

TEST(AppServiceQueryTest, TheServiceControlToolsAnswerIsRead) {
  // Wine's remote procedure call service runs in every booted prefix. The absent one is not ours:
  // the service scenarios install ours in the same prefix, possibly while this test runs.
  const auto rpc = runTool("sc", {"query", "RpcSs"});
  ASSERT_TRUE(rpc) << rpc.error().message();
  const ServiceState running = serviceStateFromQuery(rpc->exitCode, rpc->output);
  EXPECT_TRUE(running.installed && running.running) << rpc->output;

  const auto none = runTool("sc", {"query", "TessarilNeverInstalled"});
  // This tells only that the tool ran. That the service is unknown has to be read from its exit
  // code and text.
  ASSERT_TRUE(none) << none.error().message();
  const ServiceState absent = serviceStateFromQuery(none->exitCode, none->output);
  EXPECT_FALSE(absent.installed || absent.running) << none->output;
}

TEST(ServiceChannel, TheControlPortMustBeHeldByTheServiceProcess) {
  struct Case {
    unsigned long servicePid, ownerPid;
    bool ownersNamed;
    std::optional<std::string> refusal;
  };
  // An empty refusal means the connection is accepted. A service process of 0 means not running
  // and is reported before the owner is looked at, as the row {0, 666} shows. An owner of 0 is
  // refused only where the system names owners at all.
  const Case cases[] = {
      {4242, 4242, true, std::nullopt},
      {4242, 666, true,
       "port 23581 is held by process 666, not by the service Tessaril (process 4242)"},
      {0, 666, true, "the service Tessaril is not running"},
      {0, 0, false, "the service Tessaril is not running"},
      {4242, 0, true, "the system names no program for port 23581"},
      // Wine names no owner of any socket: only the service's state can be checked.
      {4242, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceOwnerMismatch("Tessaril", c.servicePid, 23581, c.ownerPid, c.ownersNamed),
              c.refusal)
        << c.servicePid << " " << c.ownerPid;
  }
}

TEST(ServiceChannel, AServiceTheManagerDoesNotKnowIsNeverTheOneListening) {
  // The real service manager and TCP table, for a connection to a listener of this test.
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `address` is still 0, so the system picks a free one, and getsockname reads it
  // back below.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int size = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
  // The system completes the connection from the listen queue, so this thread can connect without
  // calling accept.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in local{};
  size = sizeof local;
  getsockname(client, reinterpret_cast<sockaddr*>(&local), &size);

  const auto refusal =
      notTheService(ntohs(local.sin_port), ntohs(address.sin_port), "TessarilNoSuchService");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->rfind("cannot ask about the service TessarilNoSuchService: ", 0), 0u)
      << *refusal;
  closesocket(client);
  closesocket(listener);
  WSACleanup();
}

}  // namespace
