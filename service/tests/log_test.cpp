/*
 * Checks the log writer by what ends up on disk: the tests write through the process-wide log
 * opened by openLogFile, close it, then read the file back and compare its text. That one open
 * file is the state they share, so the fixture closes it after each test even if an assertion left
 * the test early. The peer quota runs on a clock the test moves by hand, and the client text cut
 * needs no file at all.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace tessaril {
namespace {

using test::readFile;
using test::TempDir;

// "2026/12/15 11:30:05 log_test.cpp:42: message"
const std::regex kLinePattern(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: [^\n]*)");

// The path is built from the directory, so dir has to stay declared first. TearDown runs before
// the members are destroyed, so the log is closed while its directory still exists. Tests that
// close the log themselves make this a second close, which closeLogFile has to accept.
struct LogFixture : testing::Test {
  TempDir dir;
  std::filesystem::path file = dir.path() / "tessaril-svc.log";
  void TearDown() override { closeLogFile(); }
};

TEST_F(LogFixture, WritesTimeFileLineAndMessageAsOneLine) {
  ASSERT_TRUE(openLogFile(file));
  std::time_t before = std::time(nullptr);
  // Captured once and passed to both calls, so both lines carry the same line number and the
  // expected text can be built from it.
  auto where = std::source_location::current();
  logLine("[Main] hello", where);
  logLine("ends in a line feed\n", where);
  closeLogFile();

  std::string text = readFile(file);
  std::string tail = " log_test.cpp:" + std::to_string(where.line()) + ": ";
  char stamp[32];
  // localtime may hand out the same static buffer on each call, so this stamp is formatted before
  // the second call is made.
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", std::localtime(&before));
  // The stamp is local time to the second; allow the clock to tick once meanwhile.
  std::time_t after = before + 1;
  char stampAfter[32];
  std::strftime(stampAfter, sizeof stampAfter, "%Y/%m/%d %H:%M:%S", std::localtime(&after));
  // The second message brought its own line feed, yet only one is expected after it: a trailing
  // line feed is not doubled.
  auto expect = [&](const char* s) {
    return std::string(s) + tail + "[Main] hello\n" + s + tail + "ends in a line feed\n";
  };
  EXPECT_TRUE(text == expect(stamp) || text == expect(stampAfter)) << text;
}

TEST_F(LogFixture, ControlCharactersInAMessageAreWrittenAsEscapes) {
  struct Case {
    std::string message, logged;
  };
  // The first case loses its final line feed as the line's own end, while the inner one and the
  // carriage return become visible escapes, so a client cannot start a line of its own. The nul
  // case passes its length because a plain literal would stop at the nul. The bell literal is
  // split since "\x07de" would be read as one longer hex escape. A lone lead byte passes through
  // unchanged.
  const Case cases[] = {
      {"ip=1.2.3.4\n2026/01/01 00:00:00 forged\r\n", "ip=1.2.3.4\\n2026/01/01 00:00:00 forged\\r"},
      {"a\tb", "a\\tb"},
      {std::string("nul\0.", 5), "nul\\x00."},
      {"\x1b[2J\x1b[1Aerased", "\\x1b[2J\\x1b[1Aerased"},
      {"bell\x07"
       "del\x7f",
       "bell\\x07del\\x7f"},
      {"next line\u0085csi\u009b.", "next line\\u0085csi\\u009b."},
      {"line\u2028paragraph\u2029end", "line\\u2028paragraph\\u2029end"},
      // Printable text outside ASCII stays as it is, the characters around C1 in particular.
      {"\u00a0\u00e9\u3042\u2027\u202a\u2026", "\u00a0\u00e9\u3042\u2027\u202a\u2026"},
      {"cut \xc2", "cut \xc2"},
  };
  ASSERT_TRUE(openLogFile(file));
  for (const auto& c : cases) logLine(c.message);
  closeLogFile();

  std::istringstream text(readFile(file));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string line;
    ASSERT_TRUE(std::getline(text, line)) << "case " << i;
    EXPECT_TRUE(line.ends_with(": " + cases[i].logged)) << "case " << i << ": " << line;
  }
  // Nothing may follow the last case; a message that had broken into two lines would leave text
  // over or shift the cases after it.
  EXPECT_TRUE(text.peek() == EOF);
}

TEST_F(LogFixture, AppendsToAnExistingFileAndCreatesWithMode0644) {
  { std::ofstream(file) << "earlier run\n"; }
  ASSERT_TRUE(openLogFile(file));
  logLine("later run");
  closeLogFile();
  std::string text = readFile(file);
  EXPECT_TRUE(text.starts_with("earlier run\n")) << text;
  EXPECT_NE(text.find("later run\n"), std::string::npos);

  auto created = dir.path() / "new.log";
  ASSERT_TRUE(openLogFile(created));
  closeLogFile();
  struct stat info {};
  ASSERT_EQ(::stat(created.c_str(), &info), 0);
  // The mask can only be read by setting it, so it is cleared for a moment and put back at once.
  // With a mask of 077 the expected mode is 0644 & ~077 = 0600.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

TEST_F(LogFixture, RefusesAPathThatCannotBeOpened) {
  // A directory cannot be opened for writing, and a missing parent directory is not created on the
  // way.
  EXPECT_FALSE(openLogFile(dir.path()));
  EXPECT_FALSE(openLogFile(dir.path() / "missing" / "x.log"));
}

TEST_F(LogFixture, LinesFromManyThreadsNeverInterleave) {
  ASSERT_TRUE(openLogFile(file));
  constexpr int kThreads = 8, kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, so a line mixed from two threads shows as a body
      // with more than one letter.
      std::string body(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logLine(body);
    });
  }
  for (auto& thread : threads) thread.join();
  closeLogFile();

  std::istringstream text(readFile(file));
  int count = 0;
  for (std::string line; std::getline(text, line); ++count) {
    ASSERT_TRUE(std::regex_match(line, kLinePattern)) << line;
    // The body holds no colon, so the last ": " is the one that ends the prefix.
    auto body = line.substr(line.rfind(": ") + 2);
    ASSERT_EQ(body, std::string(300, body[0])) << line;
  }
  // 8 threads times 400 lines make 3200; the count catches lines that were lost whole, which the
  // checks above cannot see.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(ClientText, IsCutTo64BytesAtACharacterBoundaryWithAnEllipsis) {
  const std::string kana = "\xe3\x81\x82";  // one character, three bytes
  std::string kanaText;
  for (int i = 0; i < 30; ++i) kanaText += kana;
  struct Case {
    std::string text, logged;
  };
  // The limit applies to the text before the ellipsis: 64 bytes pass unchanged, while 65 become 64
  // plus the three bytes of the ellipsis.
  const Case cases[] = {
      {"203.0.113.5", "203.0.113.5"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), std::string(64, 'a') + "\u2026"},
      {std::string(1 << 20, 'b'), std::string(64, 'b') + "\u2026"},
      // 21 characters fill 63 bytes; the 22nd would end past the 64th.
      {kanaText, kanaText.substr(0, 63) + "\u2026"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(clientText(cases[i].text), cases[i].logged) << "case " << i;
  }
}

TEST_F(LogFixture, APeerWritesItsShareOfLinesAndTheRestIsCounted) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // A share of three lines, with one more earned every two seconds. The clock captures now by
  // reference, so adding to it moves time without sleeping.
  PeerLog log(3, std::chrono::seconds(2), [&] { return now; });
  ASSERT_TRUE(openLogFile(file));
  for (int i = 1; i <= 6; ++i) log.line("user 1000", "flood " + std::to_string(i));
  log.line("user 0", "another user");
  now += std::chrono::seconds(3);  // one line earned, not two
  log.line("user 1000", "flood 7");
  log.line("user 1000", "flood 8");
  now += std::chrono::hours(1);  // the share is full again, not more
  for (int i = 9; i <= 13; ++i) log.line("user 1000", "flood " + std::to_string(i));
  closeLogFile();

  std::vector<std::string> bodies;
  std::istringstream text(readFile(file));
  for (std::string line; std::getline(text, line);)
    bodies.push_back(line.substr(line.find(": ") + 2));
  // Floods 1 to 3 use up the share and 4 to 6 are dropped, while user 0 has a share of its own.
  // Three seconds earn one line, spent on flood 7; the notice before it costs nothing. Flood 8 is
  // dropped and reported ahead of flood 9. Floods 12 and 13 are dropped too, but no later line
  // comes to carry their notice.
  const std::vector<std::string> expected{
      "flood 1",
      "flood 2",
      "flood 3",
      "another user",
      "[Server] 3 log lines about user 1000 were dropped: too many",
      "flood 7",
      "[Server] 1 log lines about user 1000 were dropped: too many",
      "flood 9",
      "flood 10",
      "flood 11"};
  EXPECT_EQ(bodies, expected);
}

TEST_F(LogFixture, RotatesAtFiveMegabytesKeepingOneOlderFile) {
  auto aside = file;
  aside += ".1";
  { std::ofstream(aside) << "from long ago\n"; }
  { std::ofstream(file) << std::string(kLogRotateBytes - 2000, 'x') << "\n"; }
  // The file starts 1999 bytes short of the limit. "first" adds about 44 bytes and each long line
  // about 1039, so the second long line passes the limit and "after the turn" opens the new file.
  ASSERT_TRUE(openLogFile(file));
  const std::string body(1000, 'm');
  logLine("first");  // counted on top of what the file held already
  logLine(body);
  logLine(body);
  logLine("after the turn");
  EXPECT_GE(std::filesystem::file_size(aside), kLogRotateBytes);
  EXPECT_TRUE(readFile(aside).ends_with(body + "\n"));
  EXPECT_TRUE(readFile(file).ends_with("after the turn\n"));

  // The next turn replaces the older file: one ".1" only, never more.
  for (std::uintmax_t written = 0; written < kLogRotateBytes; written += body.size()) {
    // Only message bytes are counted; the prefixes come on top, so the loop is sure to pass the
    // limit once more.
    logLine(body);
  }
  closeLogFile();
  // This line opened the previous file, so finding it in the older one shows that exactly one
  // further turn took place.
  EXPECT_NE(readFile(aside).find("after the turn"), std::string::npos);
  EXPECT_LT(std::filesystem::file_size(file), kLogRotateBytes);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tessaril-svc.log.2"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

}  // namespace
}  // namespace tessaril
