/*
 * Checks the text side of the control channel: decoding request lines, telling HTTP request lines
 * apart, encoding replies and events, and splitting incoming bytes into lines. decodeRequest fills
 * a Request supplied by the caller and reports a fault separately, so the tests look at both, even
 * for invalid lines. The encoders return one finished line with its line feed. LineBuffer is
 * driven as a reader would drive it: ask for space, copy bytes in, then take them.
 */
#include "protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace tessaril {
namespace {

// The strings are what the Request must hold afterwards, also when valid is false: a faulty line
// may still have filled some of its members.
struct DecodeCase {
  std::string line;
  bool valid;
  std::string type, id, serverIp, gateway;
  std::string config;  // the decoded "config" dumped; "null" when absent
};

class DecodeTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsMembersByTheirRules) {
  const auto& c = GetParam();
  // A fresh request for each case, so that a member the line does not name is expected to be
  // empty.
  Request request;
  auto decoded = decodeRequest(c.line, request);
  EXPECT_EQ(decoded.has_value(), c.valid) << (decoded ? "" : decoded.error().message());
  EXPECT_EQ(request.type, c.type);
  EXPECT_EQ(request.id, c.id);
  EXPECT_EQ(request.serverIp, c.serverIp);
  EXPECT_EQ(request.gateway, c.gateway);
  EXPECT_EQ(request.config.dump(), c.config);
}

// A member of the wrong type does not stop the reading: {"id":1,"id":"late"} is invalid, yet the
// later "id" arrives. A syntax error is different, as it leaves nothing behind, not even members
// that came before it.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeTest,
    testing::Values(
        DecodeCase{R"({"type":"ping","id":"7"})", true, "ping", "7", "", "", "null"},
        // Keys match without regard to case; the last key naming a member wins.
        DecodeCase{R"({"Type":"ping","ID":"a","TYPE":"status","iD":"b"})", true, "status", "b", "",
                   "", "null"},
        DecodeCase{R"({"type":"status","type":"ping"})", true, "ping", "", "", "", "null"},
        // Null is absent: it neither clears an earlier value nor has a type to be wrong.
        DecodeCase{R"({"id":"a","id":null,"type":null})", true, "", "a", "", "", "null"},
        DecodeCase{"null", true, "", "", "", "", "null"},
        DecodeCase{"{}", true, "", "", "", "", "null"},
        // Unknown keys are ignored; the keys inside "config" are kept exactly as sent.
        DecodeCase{R"({"type":"connect","Server_IP":"203.0.113.5","gateway":"192.168.1.1",)"
                   R"("config":{"Port":1,"port":8388},"extra":[1,{"type":2}]})",
                   true, "connect", "", "203.0.113.5", "192.168.1.1", R"({"Port":1,"port":8388})"},
        // Wrong types make the line invalid, while a string "id" is still read.
        DecodeCase{R"({"id":"k","type":7})", false, "", "k", "", "", "null"},
        DecodeCase{R"({"type":"ping","id":5})", false, "ping", "", "", "", "null"},
        DecodeCase{R"({"config":"x","id":"k2"})", false, "", "k2", "", "", "null"},
        DecodeCase{R"({"id":1,"id":"late"})", false, "", "late", "", "", "null"},
        DecodeCase{R"([{"id":"x"}])", false, "", "", "", "", "null"},
        DecodeCase{R"("ping")", false, "", "", "", "", "null"},
        // Not JSON: no "id" at all.
        DecodeCase{R"({"id":"x","type":"ping")", false, "", "", "", "", "null"},
        DecodeCase{"   ", false, "", "", "", "", "null"},
        DecodeCase{"{\"id\":\"\xff\"}", false, "", "", "", "", "null"},
        DecodeCase{"{\"type\":\"ping\"} {}", false, "", "", "", "", "null"}));

TEST(DecodeTest, DescribesTheFault) {
  Request request;
  auto notJson = decodeRequest("hello", request);
  ASSERT_FALSE(notJson);
  // The reader's own words, without the library's "[json.exception...]" tag.
  EXPECT_EQ(notJson.error().message(),
            "parse error at line 1, column 1: syntax error while parsing value - invalid "
            "literal; last read: 'h'");

  // The fault names the member and both JSON types, so the sender can tell what to change.
  auto wrongType = decodeRequest(R"({"id":5})", request);
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message(), R"("id" must be string, not number)");
}

TEST(DecodeTest, ReadsTheConnectFlagsAsBooleansOnly) {
  // Pointers to members let the same cases run against each flag.
  const std::pair<std::string, bool Request::*> flags[] = {
      {"auto_reconnect", &Request::autoReconnect},
      {"block_ipv6", &Request::blockIpv6},
      {"kill_switch", &Request::killSwitch},
  };
  // "$" stands for the flag's name, "$$" for it in capitals.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {R"({"type":"connect"})", false, ""},
      {R"({"type":"connect","$":true})", true, ""},
      {R"({"$$":true,"$":false})", false, ""},
      {R"({"$":null})", false, ""},
      {R"({"$":"true"})", false, R"("$" must be boolean, not string)"},
      {R"({"$":1})", false, R"("$" must be boolean, not number)"},
  };
  for (const auto& [name, member] : flags) {
    auto upper = name;
    // toupper is undefined for negative values, hence the unsigned char.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });
    const auto named = [&](std::string text) {
      // The pairs must go first, or the loop below would replace each half of "$$" with the
      // lower-case name. For block_ipv6 the third case becomes
      // {"BLOCK_IPV6":true,"block_ipv6":false}: both keys name the same flag and the last one
      // wins, so false is expected.
      for (auto at = text.find("$$"); at != std::string::npos; at = text.find("$$")) {
        text.replace(at, 2, upper);
      }
      for (auto at = text.find('$'); at != std::string::npos; at = text.find('$')) {
        text.replace(at, 1, name);
      }
      return text;
    };
    for (const auto& [line, flag, fault] : cases) {
      Request request;
      auto decoded = decodeRequest(named(line), request);
      EXPECT_EQ(request.*member, flag) << named(line);
      EXPECT_EQ(decoded ? "" : decoded.error().message(), named(fault)) << named(line);
    }
  }
}

TEST(DecodeTest, RefusesDeepNestingEarly) {
  Request request;
  // The brackets are never closed, so the line is broken as well; the depth has to be reported,
  // which shows that reading stopped at the limit and not at the end of the input.
  auto open = decodeRequest(std::string(1'000'000, '['), request);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(), "nesting deeper than 64 levels");
  // The members before the deep part are still read, so the reply can carry the "id".
  Request deep;
  EXPECT_FALSE(decodeRequest(
      R"({"id":"d","x":)" + std::string(100, '[') + std::string(100, ']') + "}", deep));
  EXPECT_EQ(deep.id, "d");
  Request deepEnough;
  // The object itself is one level, so 62 arrays inside it make 63, within the limit of 64; the
  // 100 arrays above go past it.
  EXPECT_TRUE(decodeRequest(R"({"id":"e","x":)" + std::string(62, '[') + std::string(62, ']') + "}",
                            deepEnough));
  EXPECT_EQ(deepEnough.id, "e");
}

TEST(HttpRequestLineTest, TellsBrowserRequestsFromEveryOtherLine) {
  // The accepted form is method, target and version with single spaces between them and nothing
  // after but an optional carriage return, which stays when a line is cut at its line feed. The
  // method may be in lower case, but "HTTP" may not, and a digit must follow the slash and also
  // the dot if there is one. "PO(ST" fails because a parenthesis cannot be part of a method.
  const std::pair<std::string_view, bool> cases[] = {
      {"POST / HTTP/1.1", true},
      {"POST / HTTP/1.1\r", true},
      {"GET /chat?x=1 HTTP/1.0", true},
      {"OPTIONS * HTTP/1.1", true},
      {"PRI * HTTP/2.0", true},
      {"GET / HTTP/2", true},
      {"M-SEARCH * HTTP/1.1", true},
      {"get http://127.0.0.1:23581/ HTTP/1.1", true},
      // Requests and other lines the control channel answers as before.
      {R"({"type":"ping"})", false},
      {R"({"type":"connect","id":"GET / HTTP/1.1"})", false},
      {"", false},
      {"POST / HTTP/1.1 extra", false},
      {"POST /  HTTP/1.1", false},
      {" POST / HTTP/1.1", false},
      {"POST / http/1.1", false},
      {"POST / HTTP/", false},
      {"POST / HTTP/1.", false},
      {"POST / HTTP/x.1", false},
      {"PO(ST / HTTP/1.1", false},
      {"POST HTTP/1.1", false},
  };
  for (const auto& [line, http] : cases) EXPECT_EQ(isHttpRequestLine(line), http) << line;
}

TEST(EncodeTest, WritesCompactLinesInTableOrderWithoutEmptyMembers) {
  // The values are given by position: id, success, error, state, duration. Empty strings and a
  // zero duration are left out, while "success" is written even when false.
  EXPECT_EQ(encodeResponse({"7", true, "", "", 0}), R"({"type":"response","id":"7","success":true})"
                                                    "\n");
  EXPECT_EQ(encodeResponse({"", false, "unknown command: ", "", 0}),
            R"({"type":"response","success":false,"error":"unknown command: "})"
            "\n");
  EXPECT_EQ(encodeResponse({"i", false, "already connected", "disconnected", 42}),
            R"({"type":"response","id":"i","success":false,"error":"already connected",)"
            R"("vpn_state":"disconnected","duration":42})"
            "\n");
  EXPECT_EQ(encodeResponse({.id = "c", .success = true, .capabilities = {"a", "b"}}),
            R"({"type":"response","id":"c","success":true,"capabilities":["a","b"]})"
            "\n");
  // Byte counts follow another rule: a count that was set is written even when it is 0, and one
  // that was never set is left out, as in the replies above.
  EXPECT_EQ(encodeResponse({.id = "s", .success = true, .bytesReceived = 0, .bytesSent = 7}),
            R"({"type":"response","id":"s","success":true,"bytes_received":0,"bytes_sent":7})"
            "\n");
  EXPECT_EQ(encodeEvent({"connecting", 0, ""}),
            R"({"type":"stateChanged","vpn_state":"connecting"})"
            "\n");
  EXPECT_EQ(encodeEvent({"disconnected", 3, "socks port: \"x\"\n"}),
            R"({"type":"stateChanged","vpn_state":"disconnected","duration":3,)"
            R"("reason":"socks port: \"x\"\n"})"
            "\n");
  // The attempt appears only when given; the events above leave it out.
  EXPECT_EQ(encodeEvent({"connecting", 0, "reconnecting", 2}),
            R"({"type":"stateChanged","vpn_state":"connecting","reason":"reconnecting",)"
            R"("attempt":2})"
            "\n");
}

TEST(EncodeTest, ReplacesInvalidUtf8InsteadOfFailing) {
  // The bytes ef bf bd are U+FFFD, the replacement character. A stray byte and a sequence cut
  // short each become one of them, so a reply still goes out as valid JSON when the text it echoes
  // is broken.
  EXPECT_EQ(encodeResponse({"a\xff", false, "bad \xc3", "", 0}),
            "{\"type\":\"response\",\"id\":\"a\xef\xbf\xbd\",\"success\":false,"
            "\"error\":\"bad \xef\xbf\xbd\"}\n");
  EXPECT_EQ(
      encodeEvent({"disconnected", 0, "\xfe"}),
      "{\"type\":\"stateChanged\",\"vpn_state\":\"disconnected\",\"reason\":\"\xef\xbf\xbd\"}\n");
}

TEST(LineBufferTest, KeepsRoomToReadWhenALongLineLeavesExactlyTheInitialSize) {
  // The buffer starts with 8 bytes. Two pieces fill 16, and the third brings 7 more, the line feed
  // and 8 bytes of the next line, 32 in all. Taking the line removes 24 and leaves 8.
  LineBuffer buffer(8, 64);
  std::vector<std::string> lines;
  const auto collect = [&lines](std::string_view line) { lines.emplace_back(line); };
  // A 23-byte line grows the buffer to 32; the 8 bytes after it fill what an idle one holds.
  for (const std::string_view piece : {"aaaaaaaa", "aaaaaaaa", "aaaaaaa\nbbbbbbbb"}) {
    const auto space = buffer.space();
    // The copy below does not check bounds, so the room must be confirmed first.
    ASSERT_GE(space.size(), piece.size());
    std::copy(piece.begin(), piece.end(), space.begin());
    ASSERT_TRUE(buffer.take(piece.size(), collect));
  }
  EXPECT_EQ(lines, std::vector<std::string>{std::string(23, 'a')});
  EXPECT_EQ(buffer.rest(), "bbbbbbbb");
  // Shrinking back to 8 bytes here would leave the buffer full with no line feed in it, and a read
  // into no room could never bring the rest of the line.
  EXPECT_FALSE(buffer.space().empty());
}

}  // namespace
}  // namespace tessaril
