#pragma once

// The control channel's wire format: one compact JSON object per line in each direction. Requests
// are read into records, responses and events written from them; nothing here touches a socket.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tessaril {

// One event line pushed to every control client when the tunnel changes state.
struct StateEvent {
  std::string vpnState;       // "vpn_state": always present
  std::int64_t duration = 0;  // "duration": omitted when 0
  std::string reason;         // "reason": omitted when empty
  int attempt = 0;            // "attempt" of a repair: omitted when 0
};

// A request line from a control client. Absent members are empty.
struct Request {
  std::string type;
  std::string id;
  nlohmann::json config;  // the "config" object of "connect"; null when absent
  std::string serverIp;   // "server_ip"
  std::string gateway;
  bool autoReconnect = false;  // "auto_reconnect": heal the tunnel rather than drop it
  bool blockIpv6 = false;      // "block_ipv6"
  bool killSwitch = false;     // "kill_switch"
};

// The answer to one request, sent to the requester only. Empty members are left out of the line.
// Built with designated initializers naming only what the answer carries.
struct Response {
  std::string id{};
  bool success = false;
  std::string error{};
  std::string vpnState{};  // "vpn_state"
  std::int64_t duration = 0;
  std::vector<std::string> capabilities{};  // the answer to "capabilities"
  // The answer to "stats"; left out when empty.
  std::optional<std::uint64_t> bytesReceived{};
  std::optional<std::uint64_t> bytesSent{};
};

// Reads one request line (without its line feed) into `request`. Keys are matched without regard
// to letter case, the last of several keys naming one member wins and null counts as absent. On a
// fault returns the reader's description; `request` then holds what was read, a string "id" in
// particular, so the fault can still be answered under the request's "id".
Result<void> decodeRequest(std::string_view line, Request& request);

// Compact JSON lines with their line feed. Text that is not valid UTF-8 is sent with U+FFFD in
// place of the bad bytes rather than failing the line.
std::string encodeResponse(const Response& response);
std::string encodeEvent(const StateEvent& event);

// A request line (without its line feed) as the server reads it: a blank line, also one that is
// only a CR, asks for nothing and gets no reply; any other line is a request to carry out or,
// when it cannot be read, refused with one reply that says why under its "id" where it has one.
struct LineOutcome {
  std::optional<Request> request;
  std::optional<Response> refusal;
  // The request was read from a JSON object (not from "null"): what the app always sends.
  bool objectRequest = false;
};
LineOutcome readRequestLine(std::string_view line);

// "POST / HTTP/1.1": a method token, a space, a target, a space, "HTTP/" and a version, with or
// without the CR of the line end. Browsers (forms, fetch, WebSocket handshakes) open every
// connection with such a line, so a connection that starts with one is a web page, never the app.
bool isHttpRequestLine(std::string_view line);

// The byte stream of one control connection cut into lines: reads land in a buffer that grows with
// the line it holds, up to `capacity`, and every line feed ends a line. A line must fit `capacity`
// with its line feed. An idle connection holds only `initial` bytes.
class LineBuffer {
 public:
  LineBuffer(std::size_t initial, std::size_t capacity);
  // Where the next read may write; never empty while `take` has not refused the stream.
  std::span<char> space();
  // Takes the `n` bytes just read into `space()` and hands every line they complete to `onLine`.
  // false when the buffer is full without a line feed: the line is too long to be a request.
  bool take(std::size_t n, const std::function<void(std::string_view)>& onLine);
  // What came after the last line feed.
  std::string_view rest() const;

 private:
  std::size_t idleSize;  // what an idle connection holds
  std::size_t limit;     // the longest line with its line feed
  std::vector<char> data;
  std::size_t filled = 0;
};

}  // namespace tessaril
