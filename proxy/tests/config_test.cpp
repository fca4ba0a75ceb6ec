// The service's writer and the core's reader on one fixture table: what the service writes for a
// request's "config" the core reads back exactly; and each way a file can be unusable.
#include "config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/yaml_scalar.h"
#include "core_config.h"
#include "temp_dir.h"

namespace tessaril::proxy {
namespace {

using nlohmann::json;

// Sends each request through ssConfigYaml and parseProxyConfig in memory, without a file, so a
// change of format on one side alone shows up here.
TEST(CoreConfig, ReadsBackWhatTheServiceWrites) {
  struct Case {
    const char* name;
    json config;
    std::string server, cipher, password;
    int mixedPort;
  };
  // Four of the five cases leave out "socks_port" and so expect 10809. The password literals are
  // split after \x01 and \x7f because a hexadecimal escape takes in every hex digit that follows:
  // "\x01d" would be the single character 0x1d.
  const Case cases[] = {
      {"plain",
       {{"server", "203.0.113.7"},
        {"port", 8388},
        {"method", "aes-256-gcm"},
        {"password", "secret"},
        {"socks_port", 10900}},
       "203.0.113.7",
       "aes-256-gcm",
       "secret",
       10900},
      {"the profile's default method in capitals, default SOCKS port",
       {{"server", "ss.example.test"},
        {"port", 8388},
        {"method", "AES-256-CFB"},
        {"password", "p"}},
       "ss.example.test",
       "AES-256-CFB",
       "p",
       10809},
      {"every escape the writer makes",
       {{"server", "h"},
        {"port", 1},
        {"method", "m"},
        {"password", std::string("q\"b\\n\nr\rt\tc\x01"
                                 "d\x7f"
                                 "e\x1f")}},
       "h",
       "m",
       std::string("q\"b\\n\nr\rt\tc\x01"
                   "d\x7f"
                   "e\x1f"),
       10809},
      {"non-ASCII, shell characters, a leading space and a hash",
       {{"server", "h"}, {"port", 65535}, {"method", "m"}, {"password", " パス $`'#x: y"}},
       "h",
       "m",
       " パス $`'#x: y",
       10809},
      {"empty password",
       {{"server", "h"}, {"port", 2}, {"method", "m"}, {"password", ""}},
       "h",
       "m",
       "",
       10809},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = parseProxyConfig(ssConfigYaml(c.config));
    // ASSERT and not EXPECT: the lines below dereference `read`, which holds no value after an
    // error.
    ASSERT_TRUE(read) << read.error().detail;
    EXPECT_EQ(read->mixedPort, c.mixedPort);
    EXPECT_EQ(read->server, c.server);
    // The port is compared with the request itself, so the table has no column for it.
    EXPECT_EQ(read->port, c.config["port"].get<int>());
    EXPECT_EQ(read->cipher, c.cipher);
    EXPECT_EQ(read->password, c.password);
    // No request names a time-out; 30 is what the written file carries by itself.
    EXPECT_EQ(read->timeoutSeconds, 30);
  }
}

TEST(CoreConfig, UnquotesYamlEscapesAndRefusesBrokenOnes) {
  // The NUL is built with a count, since a plain literal turned into a std::string would end at
  // it.
  for (const std::string& text :
       {std::string(""), std::string("\"\\/ \x01\x7f é\t"), std::string(1, '\0') + "\n\r\\"}) {
    EXPECT_EQ(yamlUnquoted(yamlQuoted(text)).value(), text);
  }
  EXPECT_EQ(yamlUnquoted(R"("\u00e9\U0001F600\x41\0\e")").value(),
            "é😀A" + std::string(1, '\0') + "\x1b");
  // Two cases differ only in the closing quote: with it, the quote stands where the second digit
  // of \x4 is due and is a bad digit; without it, the text ends inside the escape. U+D800 is a
  // surrogate, which is no character by itself.
  const std::pair<const char*, const char*> broken[] = {
      {R"("abc)", "without its closing"},    {R"("a\q")", "unknown escape \\q"},
      {R"("\x4")", "bad hexadecimal digit"}, {R"("\x4)", "cut escape"},
      {R"("\uD800")", "names no character"}, {R"("a"b)", "text after"},
      {R"(abc)", "must start with"},
  };
  for (const auto& [text, reason] : broken) {
    const auto read = yamlUnquoted(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message().find(reason), std::string::npos) << read.error().message();
  }
}

TEST(CoreConfig, NamesWhatMakesAFileUnusable) {
  // A file the reader accepts; most cases below break it in one place, so the reason reported can
  // only come from that change.
  const std::string good =
      ssConfigYaml({{"server", "h"}, {"port", 8388}, {"method", "aes-256-gcm"}, {"password", "p"}});
  // Changes the first match only. If `from` is absent, find gives npos and replace throws, so a
  // change in the writer's layout fails the test instead of leaving the text intact.
  auto replaced = [&](const std::string& from, const std::string& to) {
    auto text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::pair<std::string, std::string> cases[] = {
      {replaced("mixed-port: 10809\n", ""), "\"mixed-port\" is missing"},
      {replaced("mixed-port: 10809", "mixed-port: 70000"), "\"mixed-port\" is not a number"},
      {replaced("    port: 8388", "    port: eighty"), "the proxy's \"port\" is not a number"},
      {replaced("    port: 8388\n", ""), "the proxy's \"port\" is missing"},
      {replaced("    cipher: \"aes-256-gcm\"\n", ""), "the proxy's \"cipher\" is missing"},
      {replaced("    server: \"h\"", "    server: \"\""), "\"server\" is empty"},
      {replaced("    password: \"p\"", "    password: \"p"), "line 19: a quoted text without"},
      {replaced("    password: \"p\"", "    password: \"p\\q\""), "line 19: an unknown escape"},
      {replaced("    type: ss", "\ttype: ss"), "line 15: a tab in the indentation"},
      {replaced("    type: ss", "    type: vmess"), "\"type\" is \"vmess\", not \"ss\""},
      {replaced("  - MATCH", "  - MATCH") + "proxies:\n", "\"proxies\" twice"},
      {replaced("    timeout: 30\n", "    timeout: 30\n  - name: second\n    type: ss\n"),
       "exactly one proxy under \"proxies\", found 2"},
      {"just words\n", "line 1: not a \"key: value\" line"},
      {"", "\"mixed-port\" is missing"},
  };
  for (const auto& [text, reason] : cases) {
    const auto read = parseProxyConfig(text);
    ASSERT_FALSE(read) << reason;
    EXPECT_EQ(read.error().kind, CoreExit::configMalformed);
    EXPECT_NE(read.error().detail.find(reason), std::string::npos) << read.error().detail;
  }
  // Lines the core does not use are accepted; CR LF line ends too.
  auto crlf = good;
  // The insertion moves the line feed to at + 1, so the search resumes at at + 2; a step of one
  // would find the same line feed for ever. In "a\nb" the first is at 1, and the next search
  // starts at 3, on "b".
  for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2) {
    crlf.insert(at, "\r");
  }
  EXPECT_TRUE(parseProxyConfig(crlf + "# a comment\ndns:\n  enable: true\n"));

  tessaril::test::TempDir dir;
  // The folder exists but the file was never made, which must give a different kind from a file
  // with bad contents.
  const auto missing = readProxyConfig(dir.path() / "absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CoreExit::configUnreadable);
}

// What the service will say of a core that ended before its port answered.
TEST(CoreExitReason, NamesWhatTheServiceKnowsAndEveryOtherCode) {
  const CoreExitFacts facts{"xchacha20-ietf-poly1305", 10809};
  // The codes are written as plain numbers, so renumbering CoreExit fails here.
  EXPECT_EQ(coreExitReason(5, facts),
            "the server's cipher \"xchacha20-ietf-poly1305\" is not supported");
  EXPECT_EQ(coreExitReason(6, facts), "another program already uses 127.0.0.1:10809");
  // Without facts the text must still read as a whole sentence, with no empty address in it.
  EXPECT_EQ(coreExitReason(6), "another program already uses its local port");
  // Windows' missing-DLL status, unsigned or read into a signed int.
  EXPECT_EQ(coreExitReason(0xC0000135), "a library the proxy core needs is missing beside it");
  // As a signed 32-bit number the status is -1073741515, and it must give the same text.
  EXPECT_EQ(coreExitReason(static_cast<std::int32_t>(0xC0000135u)),
            "a library the proxy core needs is missing beside it");
  // A code with no text of its own is reported by its number.
  EXPECT_EQ(coreExitReason(1), "the proxy core ended with exit code 1");
}

}  // namespace
}  // namespace tessaril::proxy
