/*
 * Connects lwIP's callbacks to the objects that carry traffic to the proxy. An accepted connection
 * gets its own TcpFlow; a datagram goes to the UdpAssociation of its source, made on first use.
 * The maps hold these objects until their end callback erases them, and one timer ends
 * associations that have gone quiet.
 */
#include "forwarder.h"

#include <algorithm>

#include "tcp_flow.h"
#include "udp_association.h"

namespace tessaril::forwarder {

Forwarder::Forwarder(asio::io_context& context, ForwarderConfig settings, Output toDevice)
    : io(context),
      config(settings),
      lwip(io, settings.stack, std::move(toDevice),
           Stack::Handlers{[this](tcp_pcb* connection) { accepted(connection); },
                           [this](const Endpoint& source, const Endpoint& destination,
                                  std::span<const std::uint8_t> payload) {
                             datagram(source, destination, payload);
                           }}),
      idleCheck(io) {}

Forwarder::~Forwarder() {
  idleCheck.cancel();
  // Each close reports the end, which would change the maps under the loop.
  auto endingFlows = std::move(flows);
  // A moved-from map has no guaranteed content; clearing it makes the erase calls from the
  // callbacks find nothing.
  flows.clear();
  for (auto& [key, flow] : endingFlows) flow->close();
  auto endingAssociations = std::move(associations);
  associations.clear();
  for (auto& [key, association] : endingAssociations) association->close();
}

void Forwarder::receive(std::span<const std::uint8_t> packet) {
  lwip.input(packet);
}

void Forwarder::accepted(tcp_pcb* connection) {
  auto flow =
      std::make_shared<TcpFlow>(TcpFlow::Context{io, lwip, config.proxy, config.socksSetupTimeout},
                                connection, [this](TcpFlow* done) { flows.erase(done); });
  // Stored before start, so an end reported during start finds its entry; the local pointer keeps
  // the flow alive until this method returns.
  flows.emplace(flow.get(), flow);
  flow->start();
}

void Forwarder::datagram(const Endpoint& source, const Endpoint& destination,
                         std::span<const std::uint8_t> payload) {
  // The destination is not part of the key: one app socket sending to several hosts shares one
  // association.
  const auto key = std::pair(source.address.to_uint(), source.port);
  if (const auto found = associations.find(key); found != associations.end()) {
    found->second->send(destination, payload);
    return;
  }
  auto association =
      std::make_shared<UdpAssociation>(UdpAssociation::Context{io, lwip, config.proxy}, source,
                                       [this, key](UdpAssociation*) { associations.erase(key); });
  associations.emplace(key, association);
  // The first datagram waits for the association to open.
  association->send(destination, payload);
  association->start();
  armIdleCheck();
}

void Forwarder::armIdleCheck() {
  // Activity does not move an armed timer. It may fire early, and is then set again from the
  // current times. With a 60 s limit and last activity at 0 s and 40 s, it fires at 60 s, ends the
  // first and is set for 100 s.
  if (idleCheckArmed || associations.empty()) return;
  auto oldest = std::chrono::steady_clock::time_point::max();
  for (const auto& [key, association] : associations) {
    oldest = std::min(oldest, association->lastActive());
  }
  idleCheckArmed = true;
  idleCheck.expires_at(oldest + config.udpIdleTimeout);
  idleCheck.async_wait([this, token = std::weak_ptr(alive)](const asio::error_code& error) {
    // Cancelling cannot recall a handler already queued with success; the expired token stops it
    // before it touches a destroyed object.
    if (error || token.expired()) return;
    // Must be cleared before armIdleCheck, which otherwise returns at once and leaves no timer
    // running.
    idleCheckArmed = false;
    endIdleAssociations();
    armIdleCheck();
  });
}

void Forwarder::endIdleAssociations() {
  const auto now = std::chrono::steady_clock::now();
  // Collected first, because close leads to an erase from the map, which would break the loop over
  // it.
  std::vector<std::shared_ptr<UdpAssociation>> idle;
  for (const auto& [key, association] : associations) {
    if (association->lastActive() + config.udpIdleTimeout <= now) idle.push_back(association);
  }
  for (const auto& association : idle) association->close();
}

}  // namespace tessaril::forwarder
