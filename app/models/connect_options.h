#pragma once

// The optional members of a "connect" request, and what a service says it understands of them.

#include <QJsonObject>
#include <optional>

namespace tessaril::app {

// The optional "connect" members: as the user's wishes, or as what a service understands (its
// capabilities). A member that is false is left out of the request.
struct ConnectOptions {
  bool autoReconnect = false;
  bool blockIpv6 = false;
  bool killSwitch = false;

  static constexpr ConnectOptions all() { return {true, true, true}; }
  // Only what both have on: wishes cut to what a service understands.
  constexpr ConnectOptions operator&(const ConnectOptions& other) const {
    return {autoReconnect && other.autoReconnect, blockIpv6 && other.blockIpv6,
            killSwitch && other.killSwitch};
  }
  bool operator==(const ConnectOptions&) const = default;
};

// What a service's answer to "capabilities" says it understands: the members it lists (names it
// lists that the app does not know are passed over); none from a service that predates the
// request and calls it an unknown command. nullopt when the answer says neither, so whatever was
// known before stays.
std::optional<ConnectOptions> capabilitiesIn(const QJsonObject& reply);

}  // namespace tessaril::app
