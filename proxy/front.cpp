/*
 * Turns the first bytes of a local client's connection into one decision: open a tunnel, start a
 * UDP association, refuse, or wait for more. Bytes gather in a buffer across calls of push; the
 * very first one picks SOCKS5 or HTTP for good, and the matching parser runs on the buffer again
 * until the request is complete. Both parsers give the target as the same binary SOCKS5 address.
 * After a final decision the parser is done and takes no further request.
 */
#include "front.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <charconv>

namespace tessaril::proxy {

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kNoAuthentication = 0;
constexpr std::uint8_t kCommandConnect = 1;
constexpr std::uint8_t kCommandAssociate = 3;
constexpr std::uint8_t kTypeIPv4 = 1;
constexpr std::uint8_t kTypeDomain = 3;
constexpr std::uint8_t kTypeIPv6 = 4;

const std::string kNoAcceptableMethod("\x05\xFF", 2);
// The length is given because the reply holds zero bytes, at which a plain C string would end. The
// ten bytes are version, code, reserved, type 1, and six zero bytes of address and port.
const std::string kCommandNotSupported("\x05\x07\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kAddressNotSupported("\x05\x08\x00\x01\x00\x00\x00\x00\x00\x00", 10);
const std::string kHttpBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string kHttpTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: "
    "close\r\n\r\n";

// char may be signed: the cast makes the byte FF read as 255, not -1.
std::uint8_t byteAt(const std::string& s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// "host:port", "[v6]:port", or without the port when `defaultPort` is given, as a SOCKS5 address;
// empty when it is not one.
std::string addressOfAuthority(std::string_view authority, int defaultPort) {
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return {};
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return {};  // IPv6 without brackets
  }
  int portNumber = defaultPort;
  // A defaultPort of 0 makes the port compulsory, since the empty text then fails in from_chars.
  // With 80, both "host" and "host:" get 80.
  if (!port.empty() || defaultPort == 0) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || end != port.data() + port.size()) return {};
  }
  if (portNumber < 1 || portNumber > 65535 || host.empty() || host.size() > 255) return {};
  for (const char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 127 || c == '/' || c == '@') return {};
  }

  std::string out;
  asio::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  // Brackets and address kind must agree: [::1]:80 is IPv6, while an IPv4 address in brackets is
  // refused. An unbracketed text that is no address is passed on as a name, unresolved.
  if (!ec && ip.is_v4() && !authority.starts_with('[')) {
    out += static_cast<char>(kTypeIPv4);
    for (const auto b : ip.to_v4().to_bytes()) out += static_cast<char>(b);
  } else if (!ec && ip.is_v6() && authority.starts_with('[')) {
    out += static_cast<char>(kTypeIPv6);
    for (const auto b : ip.to_v6().to_bytes()) out += static_cast<char>(b);
  } else if (authority.starts_with('[')) {
    return {};
  } else {
    out += static_cast<char>(kTypeDomain);
    out += static_cast<char>(host.size());
    out += host;
  }
  // The port goes in network order, high byte first: 443 becomes 01 BB.
  out += static_cast<char>(portNumber >> 8);
  out += static_cast<char>(portNumber & 0xFF);
  return out;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](unsigned char c) {
    return c > ' ' && c < 127 &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

}  // namespace

std::size_t socksAddressSize(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t need = 0;
  switch (data[0]) {
    case kTypeIPv4:
      need = 1 + 4 + 2;
      break;
    case kTypeIPv6:
      need = 1 + 16 + 2;
      break;
    case kTypeDomain:
      if (size < 2) return 0;
      if (data[1] == 0) return kBadAddress;
      // Type, length byte, name and port: a name of 11 bytes needs 2 + 11 + 2 = 15.
      need = 2 + std::size_t{data[1]} + 2;
      break;
    default:
      return kBadAddress;
  }
  return size >= need ? need : 0;
}

FrontParser::Step FrontParser::push(std::string_view bytes) {
  // A decision is final: bytes pushed later get a refusal without a reply.
  if (stage == Stage::done) return {Action::refuse, {}, {}, {}, {}, {}};
  buffer.append(bytes);
  if (stage == Stage::start) {
    if (buffer.empty()) return {};
    const auto first = byteAt(buffer, 0);
    if (first == kSocksVersion) {
      protocol = Kind::socks;
      stage = Stage::greeting;
    } else if (std::isalpha(first)) {
      protocol = Kind::http;
      stage = Stage::request;
    } else {
      // Neither protocol: nothing to answer in.
      stage = Stage::done;
      return {Action::refuse, {}, {}, {}, {}, {}};
    }
  }
  return protocol == Kind::socks ? socks() : http();
}

FrontParser::Step FrontParser::socks() {
  Step step;
  // Appends instead of replacing: when greeting and request come in one push, the greeting's
  // answer must still go out before the refusal.
  auto refuse = [&](const std::string& reply) {
    stage = Stage::done;
    step.action = Action::refuse;
    step.reply += reply;
    return step;
  };
  if (stage == Stage::greeting) {
    if (buffer.size() < 2) return step;
    const std::size_t methods = byteAt(buffer, 1);
    if (buffer.size() < 2 + methods) return step;
    const auto offered = std::string_view(buffer).substr(2, methods);
    if (offered.find(static_cast<char>(kNoAuthentication)) == std::string_view::npos) {
      return refuse(kNoAcceptableMethod);
    }
    // No return follows, as the client may have sent its request along with the greeting. If it
    // has not, the step goes back as needMore with this reply.
    step.reply = std::string("\x05\x00", 2);
    buffer.erase(0, 2 + methods);
    stage = Stage::request;
  }
  // Version, command, reserved byte and address type; the address is measured from its type byte
  // at offset 3.
  if (buffer.size() < 4) return step;
  if (byteAt(buffer, 0) != kSocksVersion || byteAt(buffer, 2) != 0) {
    return refuse(reply::kSocksFailed);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(buffer.data());
  const std::size_t addressSize = socksAddressSize(data + 3, buffer.size() - 3);
  if (addressSize == kBadAddress) {
    // For a name, bad means a length of zero; otherwise the type itself is unknown.
    return refuse(data[3] == kTypeDomain ? reply::kSocksFailed : kAddressNotSupported);
  }
  if (addressSize == 0) return step;
  const auto command = byteAt(buffer, 1);
  if (command == kCommandConnect) {
    step.action = Action::connect;
    step.address = buffer.substr(3, addressSize);
    step.upstream = buffer.substr(3 + addressSize);
    step.connectedReply = reply::kSocksSucceeded;
    step.failedReply = reply::kSocksRefused;
  } else if (command == kCommandAssociate) {
    // The address is where the client will send from, often zero: the first sender is taken.
    step.action = Action::associate;
  } else {
    return refuse(kCommandNotSupported);
  }
  stage = Stage::done;
  buffer.clear();
  return step;
}

FrontParser::Step FrontParser::http() {
  Step step;
  // Replaces the whole step, so that no half-built address goes out with the refusal.
  auto refuse = [&](const std::string& reply) {
    stage = Stage::done;
    step = Step{Action::refuse, reply, {}, {}, {}, {}};
    return step;
  };
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Without this limit a client that never ends its head would make the buffer grow on and on.
    if (buffer.size() > kMaxRequest) return refuse(kHttpTooLarge);
    return step;
  }
  // The end may come in the same push that crosses the limit, so a finished head is measured too,
  // with its four closing bytes.
  if (end + 4 > kMaxRequest) return refuse(kHttpTooLarge);
  const std::string_view head(buffer.data(), end + 2);  // every line with its CR LF
  const auto lineEnd = head.find("\r\n");
  const auto requestLine = head.substr(0, lineEnd);
  // The first and last space bound the target; any further space falls inside it and is refused
  // below. Equal positions mean a single space.
  const auto space1 = requestLine.find(' ');
  const auto space2 = requestLine.rfind(' ');
  if (space1 == std::string_view::npos || space1 == space2) return refuse(kHttpBadRequest);
  const auto method = requestLine.substr(0, space1);
  const auto target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  const auto version = requestLine.substr(space2 + 1);
  if (!isToken(method) || target.empty() || target.find(' ') != std::string_view::npos ||
      !(version == "HTTP/1.1" || version == "HTTP/1.0")) {
    return refuse(kHttpBadRequest);
  }

  if (method == "CONNECT") {
    // CONNECT has no default port: a target without one is refused.
    step.address = addressOfAuthority(target, 0);
    if (step.address.empty()) return refuse(kHttpBadRequest);
    step.upstream = buffer.substr(end + 4);
    step.connectedReply = reply::kHttpEstablished;
  } else {
    // Absolute form "http://authority[/path]": the target gets the origin form.
    constexpr std::string_view kScheme = "http://";
    if (target.size() <= kScheme.size() || lower(target.substr(0, kScheme.size())) != kScheme) {
      return refuse(kHttpBadRequest);
    }
    const auto rest = target.substr(kScheme.size());
    // A query may follow the host directly: "name?x=1" after the scheme gives the authority "name"
    // and the path "/?x=1".
    const auto pathStart = rest.find_first_of("/?");
    const auto authority = rest.substr(0, pathStart);
    std::string path(pathStart == std::string_view::npos ? "/" : rest.substr(pathStart));
    if (path.starts_with('?')) path.insert(0, "/");
    step.address = addressOfAuthority(authority, 80);
    if (step.address.empty() || authority.find('@') != std::string_view::npos) {
      return refuse(kHttpBadRequest);
    }
    // The connection carries this one request: its hop-by-hop headers are replaced by a close,
    // since a next request on it may name another target.
    std::string out = std::string(method) + " " + path + " " + std::string(version) + "\r\n";
    bool hasHost = false;
    for (auto lines = head.substr(lineEnd + 2); !lines.empty();) {
      // head kept the CR LF of its last line, so next is found for each line.
      const auto next = lines.find("\r\n");
      const auto line = lines.substr(0, next);
      lines.remove_prefix(next + 2);
      const auto colon = line.find(':');
      // Refuses folded header lines too, since they begin with a space or tab, which no token
      // holds.
      if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
        return refuse(kHttpBadRequest);
      }
      const auto name = lower(line.substr(0, colon));
      if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" ||
          name == "keep-alive") {
        continue;
      }
      hasHost = hasHost || name == "host";
      out.append(line);
      out += "\r\n";
    }
    if (!hasHost) out += "Host: " + std::string(authority) + "\r\n";
    out += "Connection: close\r\n\r\n";
    // Bytes after the head, such as the start of a body, follow the rewritten head unchanged.
    // connectedReply stays empty in this form: the client waits for the target's own response.
    step.upstream = out + buffer.substr(end + 4);
  }
  step.action = Action::connect;
  step.failedReply = reply::kHttpBadGateway;
  stage = Stage::done;
  buffer.clear();
  return step;
}

}  // namespace tessaril::proxy
