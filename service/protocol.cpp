#include "protocol.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/control_protocol.h"

namespace tessaril {

namespace {

using Json = nlohmann::json;

// Reads a line into the members of its top-level object in the order of the line, duplicates
// kept, so that case-insensitive matching can let the last key naming a member win. Values inside
// are built as ordinary JSON (where a repeated key keeps its last value).
class RequestReader {
 public:
  bool topIsObject = false;
  std::vector<std::pair<std::string, Json>> members;  // when the line holds an object
  Json topValue;                                      // when it holds anything else
  std::string fault;
  bool tooDeep = false;  // refused for its depth rather than its syntax

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(v); }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool key(Json::string_t& k) {
    lastKey = std::move(k);
    return true;
  }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    if (depth == 1) {
      topIsObject = true;
    } else {
      open.push_back(place(Json::object()));
    }
    return true;
  }
  bool end_object() {
    if (depth-- > 1) open.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    open.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    --depth;
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& ex) {
    fault = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads as a sentence.
    if (fault.starts_with("[json.exception.")) {
      if (auto end = fault.find("] "); end != std::string::npos) fault.erase(0, end + 2);
    }
    return false;
  }

 private:
  // A request is one flat object with one object inside. Without a bound, a line of a million
  // "[" would make a million nested values and hold up every client for seconds.
  static constexpr int kMaxDepth = 64;

  bool enter() {
    if (++depth <= kMaxDepth) return true;
    tooDeep = true;
    fault = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
    return false;
  }

  template <class Value>
  bool put(Value&& value) {
    place(Json(std::forward<Value>(value)));
    return true;
  }

  // Stores a value where the parser stands and returns where it now lives. A container on the
  // `open` stack is not moved while it is open: only its own last element grows.
  Json* place(Json value) {
    if (open.empty()) {
      if (!topIsObject) return &(topValue = std::move(value));
      return &members.emplace_back(std::move(lastKey), std::move(value)).second;
    }
    Json& parent = *open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    return &(parent[lastKey] = std::move(value));
  }

  int depth = 0;
  std::vector<Json*> open;  // the containers being filled, innermost last
  std::string lastKey;
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::string dumpLine(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + '\n';
}

// Fills `request` from the members read; the first fault names a member of the wrong type.
Result<void> readMembers(RequestReader& reader, Request& request) {
  if (!reader.topIsObject) {
    if (reader.topValue.is_null()) return {};
    return fail(std::string("cannot read ") + reader.topValue.type_name() + " as a request");
  }

  // Each member is text, the "config" object or a flag; the other two pointers are null.
  struct Member {
    std::string_view key;
    std::string Request::*text = nullptr;
    bool Request::*flag = nullptr;
  };
  static constexpr std::array<Member, 8> members{{
      {wire::kType, &Request::type},
      {wire::kId, &Request::id},
      {wire::kConfig},
      {wire::kServerIp, &Request::serverIp},
      {wire::kGateway, &Request::gateway},
      {wire::kAutoReconnect, nullptr, &Request::autoReconnect},
      {wire::kBlockIpv6, nullptr, &Request::blockIpv6},
      {wire::kKillSwitch, nullptr, &Request::killSwitch},
  }};

  std::string fault;
  for (auto& [key, value] : reader.members) {
    if (value.is_null()) continue;
    auto member = std::ranges::find_if(
        members, [&](const Member& m) { return equalsIgnoringCase(m.key, key); });
    if (member == members.end()) continue;
    const char* wanted = member->text ? "string" : member->flag ? "boolean" : "object";
    bool fits = member->text   ? value.is_string()
                : member->flag ? value.is_boolean()
                               : value.is_object();
    if (!fits) {
      if (fault.empty()) {
        fault = std::string("\"") + std::string(member->key) + "\" must be " + wanted + ", not " +
                value.type_name();
      }
      continue;
    }
    if (member->text) {
      request.*(member->text) = value.get<std::string>();
    } else if (member->flag) {
      request.*(member->flag) = value.get<bool>();
    } else {
      request.config = std::move(value);
    }
  }
  if (!fault.empty()) return fail(fault);
  return {};
}

}  // namespace

namespace {

// As decodeRequest; `object` tells whether the line was a JSON object.
Result<void> decodeLine(std::string_view line, Request& request, bool& object) {
  RequestReader reader;
  bool parsed = Json::sax_parse(line, &reader);
  object = reader.topIsObject;
  if (!parsed && !reader.tooDeep) return fail(reader.fault);
  // A line refused for its depth may well be JSON: what came before the deep part is read, so
  // the reply can carry the request's "id".
  auto read = readMembers(reader, request);
  if (!parsed) return fail(reader.fault);
  return read;
}

}  // namespace

Result<void> decodeRequest(std::string_view line, Request& request) {
  bool object = false;
  return decodeLine(line, request, object);
}

LineOutcome readRequestLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty()) return {};
  LineOutcome outcome;
  Request request;
  bool object = false;
  if (auto decoded = decodeLine(line, request, object); !decoded) {
    Response& refusal = outcome.refusal.emplace();
    refusal.id = request.id;
    refusal.error = "invalid json: " + decoded.error().message();
  } else {
    outcome.request = std::move(request);
    outcome.objectRequest = object;
  }
  return outcome;
}

bool isHttpRequestLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto isTokenChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto method = line.find(' ');
  if (method == 0 || method == std::string_view::npos ||
      !std::ranges::all_of(line.substr(0, method), isTokenChar)) {
    return false;
  }
  const auto target = line.find(' ', method + 1);
  if (target == method + 1 || target == std::string_view::npos) return false;
  auto version = line.substr(target + 1);
  if (!version.starts_with("HTTP/")) return false;
  version.remove_prefix(5);
  // "1.1", "2", "2.0"
  const auto dot = version.find('.');
  const auto major = version.substr(0, dot);
  const auto minor =
      dot == std::string_view::npos ? std::string_view("0") : version.substr(dot + 1);
  return !major.empty() && !minor.empty() && std::ranges::all_of(major, isDigit) &&
         std::ranges::all_of(minor, isDigit);
}

LineBuffer::LineBuffer(std::size_t initial, std::size_t capacity)
    : idleSize(initial), limit(capacity), data(initial) {}

std::span<char> LineBuffer::space() {
  if (filled == data.size()) {
    data.resize(std::min(data.size() * 2, limit));
  } else if (filled < idleSize && data.size() > idleSize) {
    // The long line that grew the buffer is done: give the memory back, keeping room to read.
    data.resize(idleSize);
    data.shrink_to_fit();
  }
  return {data.data() + filled, data.size() - filled};
}

bool LineBuffer::take(std::size_t n, const std::function<void(std::string_view)>& onLine) {
  char* bytes = data.data();
  std::size_t start = 0;
  std::size_t scanFrom = filled;
  filled += n;
  while (auto* lf = static_cast<char*>(std::memchr(bytes + scanFrom, '\n', filled - scanFrom))) {
    auto end = static_cast<std::size_t>(lf - bytes);
    onLine({bytes + start, end - start});
    start = scanFrom = end + 1;
  }
  if (start > 0) {
    std::memmove(bytes, bytes + start, filled - start);
    filled -= start;
  }
  return filled < limit;
}

std::string_view LineBuffer::rest() const {
  return {data.data(), filled};
}

std::string encodeResponse(const Response& response) {
  nlohmann::ordered_json j;
  j[wire::kType] = wire::kResponse;
  if (!response.id.empty()) j[wire::kId] = response.id;
  j[wire::kSuccess] = response.success;
  if (!response.error.empty()) j[wire::kError] = response.error;
  if (!response.vpnState.empty()) j[wire::kVpnState] = response.vpnState;
  if (response.duration != 0) j[wire::kDuration] = response.duration;
  if (!response.capabilities.empty()) j[wire::kCapabilities] = response.capabilities;
  if (response.bytesReceived) j[wire::kBytesReceived] = *response.bytesReceived;
  if (response.bytesSent) j[wire::kBytesSent] = *response.bytesSent;
  return dumpLine(j);
}

std::string encodeEvent(const StateEvent& event) {
  nlohmann::ordered_json j;
  j[wire::kType] = wire::kStateChanged;
  j[wire::kVpnState] = event.vpnState;
  if (event.duration != 0) j[wire::kDuration] = event.duration;
  if (!event.reason.empty()) j[wire::kReason] = event.reason;
  if (event.attempt != 0) j[wire::kAttempt] = event.attempt;
  return dumpLine(j);
}

}  // namespace tessaril
