// The front's parser: each request form and what it asks of the relay, whole or a byte at a time.
#include "front.h"

#include <gtest/gtest.h>

namespace tessaril::proxy {
namespace {

using Action = FrontParser::Action;

// Takes ints so that values above 127 need no cast at the call, and keeps zero bytes, at which a
// plain string literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// SOCKS version 5, one method offered, method 0 (no authentication). The reply below names the
// version and the method chosen.
const std::string kGreeting = bytes({5, 1, 0});
const std::string kGreetingReply = bytes({5, 0});

// reply is what goes back to the client, address the target in SOCKS form (type, host, port) and
// upstream the bytes to send to the target first. An empty string means that nothing is expected
// there.
struct Case {
  const char* name;
  std::string input;
  Action action;
  std::string reply;
  std::string address;
  std::string upstream;
};

// Gives the input to a new parser, in one push or one byte at a time, and returns a step that
// should be the same either way.
FrontParser::Step feed(const std::string& input, bool byteByByte) {
  FrontParser parser;
  if (!byteByByte) return parser.push(input);
  FrontParser::Step last;
  // One push answers greeting and request together, but single bytes bring these replies in
  // separate steps. They are joined here so that both ways compare equal.
  std::string replies;
  std::size_t at = 0;
  while (at < input.size()) {
    last = parser.push(std::string_view(&input[at++], 1));
    replies += last.reply;
    // at has already moved past the byte just pushed, so after this break it marks the first byte
    // the parser has not seen.
    if (last.action != Action::needMore) break;
  }
  // In the first case below the greeting has 3 bytes and the request 10, so the loop stops with at
  // = 13 and the "hi" behind them is added to upstream.
  last.reply = replies;
  // What follows a complete request is the relay's to send on.
  if (last.action == Action::connect) last.upstream += input.substr(at);
  return last;
}

TEST(Front, ParsesEveryRequestFormAlikeWholeOrByteByByte) {
  // Ports are two bytes, high byte first: 0x1f, 0x90 is 8080 and 0x20, 0xfb is 8443. A name
  // follows its length, as in 3, 12, "example.test". An accepted request shows at most the
  // greeting's reply, because the parser cannot know yet whether the connection will succeed. In a
  // refusal the second byte gives the reason: 7 for the command, 8 for the address type, 1 for a
  // general failure.
  const Case cases[] = {
      {"SOCKS5 CONNECT to IPv4 with early data",
       kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}) + "hi", Action::connect,
       kGreetingReply, bytes({1, 127, 0, 0, 1, 0x1f, 0x90}), "hi"},
      {"SOCKS5 CONNECT to a name, resolved by the server",
       bytes({5, 2, 2, 0}) + bytes({5, 1, 0, 3, 4}) + "host" + bytes({0, 80}), Action::connect,
       kGreetingReply, bytes({3, 4}) + "host" + bytes({0, 80}), ""},
      {"SOCKS5 CONNECT to IPv6", kGreeting + bytes({5, 1, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0, 0,
                                                    0, 0, 0, 0, 0,    0, 0,   0,    1, 1, 0xbb}),
       Action::connect, kGreetingReply,
       bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), ""},
      {"SOCKS5 UDP ASSOCIATE", kGreeting + bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), Action::associate,
       kGreetingReply, "", ""},
      {"SOCKS5 without the no-authentication method", bytes({5, 1, 2}), Action::refuse,
       bytes({5, 0xff}), "", ""},
      {"SOCKS5 BIND", kGreeting + bytes({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), Action::refuse,
       kGreetingReply + bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0}), "", ""},
      {"SOCKS5 unknown address type", kGreeting + bytes({5, 1, 0, 9, 1, 2}), Action::refuse,
       kGreetingReply + bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0}), "", ""},
      {"SOCKS5 empty name", kGreeting + bytes({5, 1, 0, 3, 0, 0, 80}), Action::refuse,
       kGreetingReply + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "", ""},
      {"SOCKS5 request of another version", kGreeting + bytes({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}),
       Action::refuse, kGreetingReply + bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), "", ""},
      {"SOCKS4", bytes({4, 1, 0, 80, 1, 2, 3, 4, 0}), Action::refuse, "", "", ""},
      {"HTTP CONNECT to a name", "CONNECT example.test:443 HTTP/1.1\r\nHost: x\r\n\r\nearly",
       Action::connect, "", bytes({3, 12}) + "example.test" + bytes({1, 0xbb}), "early"},
      {"HTTP CONNECT to IPv6", "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\n\r\n", Action::connect, "",
       bytes({4, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x20, 0xfb}), ""},
      {"HTTP absolute form: origin form, hop-by-hop headers replaced by a close",
       "GET http://192.0.2.1:8080/a?b HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nProxy-Connection: "
       "keep-alive\r\nAccept: */*\r\n\r\nbody",
       Action::connect, "", bytes({1, 192, 0, 2, 1, 0x1f, 0x90}),
       "GET /a?b HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nAccept: */*\r\nConnection: close\r\n\r\nbody"},
      {"HTTP absolute form without a path or Host",
       "POST HTTP://Example.test HTTP/1.0\r\nContent-Length: 0\r\n\r\n", Action::connect, "",
       bytes({3, 12}) + "Example.test" + bytes({0, 80}),
       "POST / HTTP/1.0\r\nContent-Length: 0\r\nHost: Example.test\r\nConnection: close\r\n\r\n"},
  };
  const std::string badRequest =
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // A refused request leaves address and upstream empty. HTTP requests get the full 400 text,
  // while a first byte that fits neither protocol is refused without a reply. Port 65536 is one
  // past the largest valid one.
  const Case refused[] = {
      {"HTTP origin form", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", Action::refuse, badRequest, "", ""},
      {"HTTP CONNECT without a port", "CONNECT host HTTP/1.1\r\n\r\n", Action::refuse, badRequest,
       "", ""},
      {"HTTPS absolute form", "GET https://h/ HTTP/1.1\r\n\r\n", Action::refuse, badRequest, "",
       ""},
      {"HTTP/2 version", "GET http://h/ HTTP/2\r\n\r\n", Action::refuse, badRequest, "", ""},
      {"a header without a colon", "GET http://h/ HTTP/1.1\r\nbroken\r\n\r\n", Action::refuse,
       badRequest, "", ""},
      {"a port out of range", "CONNECT h:65536 HTTP/1.1\r\n\r\n", Action::refuse, badRequest, "",
       ""},
      {"user information", "GET http://u@h/ HTTP/1.1\r\n\r\n", Action::refuse, badRequest, "", ""},
      {"a binary first byte", bytes({0xff, 0}), Action::refuse, "", "", ""},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(refused), std::end(refused));
  // The second round makes the parser stop and resume at every byte, so its state between pushes
  // is tested with the same expectations.
  for (const bool byteByByte : {false, true}) {
    {
      for (const auto& c : all) {
        SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ""));
        const auto step = feed(c.input, byteByByte);
        EXPECT_EQ(step.action, c.action);
        EXPECT_EQ(step.reply, c.reply);
        EXPECT_EQ(step.address, c.address);
        EXPECT_EQ(step.upstream, c.upstream);
      }
    }
  }
}

TEST(Front, RefusesAnHttpHeadTooLargeAndWaitsForAnUnfinishedOne) {
  FrontParser parser;
  EXPECT_EQ(parser.push("GET http://h/ HTTP/1.1\r\nX: ").action, Action::needMore);
  // The 27 bytes pushed before are still held, so the head now exceeds kMaxRequest with no blank
  // line in sight. The parser has to give up here instead of asking for more.
  const auto step = parser.push(std::string(FrontParser::kMaxRequest, 'a'));
  EXPECT_EQ(step.action, Action::refuse);
  EXPECT_TRUE(step.reply.starts_with("HTTP/1.1 431 "));
}

}  // namespace
}  // namespace tessaril::proxy
