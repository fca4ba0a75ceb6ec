#pragma once

// The control channel as both ends know it: where the service listens, the tunnel's state words
// and the names in the JSON lines the app and the service exchange.

#include <cstdint>

namespace tessaril {

// The service listens on 127.0.0.1 at this port; the app looks for it there.
inline constexpr std::uint16_t kControlPort = 23581;

// The tunnel's four states, as "vpn_state" carries them.
inline constexpr const char* kDisconnected = "disconnected";
inline constexpr const char* kConnecting = "connecting";
inline constexpr const char* kConnected = "connected";
inline constexpr const char* kDisconnecting = "disconnecting";

namespace wire {

// Members of a request, a response or an event.
inline constexpr const char* kType = "type";
inline constexpr const char* kId = "id";
inline constexpr const char* kConfig = "config";
inline constexpr const char* kServerIp = "server_ip";
inline constexpr const char* kGateway = "gateway";
inline constexpr const char* kSuccess = "success";
inline constexpr const char* kError = "error";
inline constexpr const char* kVpnState = "vpn_state";
inline constexpr const char* kDuration = "duration";
inline constexpr const char* kReason = "reason";
// "connect": heal the tunnel instead of dropping it (absent: false).
inline constexpr const char* kAutoReconnect = "auto_reconnect";
// "stateChanged" while healing: the attempt under way, from 1.
inline constexpr const char* kAttempt = "attempt";
// "connect": send global IPv6 nowhere while the tunnel is up (absent: false).
inline constexpr const char* kBlockIpv6 = "block_ipv6";
// "connect": let nothing but the tunnel reach the network while it is up (absent: false).
inline constexpr const char* kKillSwitch = "kill_switch";
// The answer to "capabilities": the names of the optional "connect" members this service
// understands, in a list.
inline constexpr const char* kCapabilities = "capabilities";
// The answer to "stats": the tunnel adapter's byte counters since it came up (numbers).
inline constexpr const char* kBytesReceived = "bytes_received";
inline constexpr const char* kBytesSent = "bytes_sent";

// Reasons of a "connecting" event while a tunnel asked to heal is repaired, and while it waits
// for a network to repair it over.
inline constexpr const char* kReasonReconnecting = "reconnecting";
inline constexpr const char* kReasonWaitingForNetwork = "waiting for network";

// Values of "type": the requests (a service that predates "capabilities" answers it with
// "unknown command: capabilities"), then the answer to one and the pushed state change.
inline constexpr const char* kPing = "ping";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kConnect = "connect";
inline constexpr const char* kDisconnect = "disconnect";
inline constexpr const char* kCapabilitiesRequest = kCapabilities;
// Answered with the two counters while the tunnel is connected, else with the error "not
// connected" (a service that predates it: "unknown command: stats").
inline constexpr const char* kStats = "stats";
inline constexpr const char* kResponse = "response";
inline constexpr const char* kStateChanged = "stateChanged";

}  // namespace wire

}  // namespace tessaril
