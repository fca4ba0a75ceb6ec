/*
 * Plays the apps' side of the wire: segments built by TcpApp wait in a queue, the pump hands them
 * to the forwarder, and what the forwarder writes is parsed, recorded and passed to the TcpApp
 * whose two endpoints match. Replies go back into the queue instead of straight into the
 * forwarder, so it is not re-entered from its own output. TcpApp sends each piece of data once and
 * has no retransmission, so the queue must neither lose nor reorder packets.
 */
#include "fake_adapter.h"

#include <algorithm>

namespace tessaril::forwarder::testing {

using packets::TcpFlag;

TcpApp::TcpApp(FakeAdapter& owner, socks5::Endpoint appEnd, socks5::Endpoint farEnd)
    : adapter(owner), app(appEnd), remote(farEnd) {
  adapter.attach(*this);
}

void TcpApp::segment(std::uint8_t flags, std::string_view payload) {
  // The segment carries the current sndNxt, so callers advance it only afterwards. The advertised
  // window stays at 0xFFFF; a stalled reader is played by withholding ACKs, not by closing the
  // window.
  packets::TcpSegment segment{
      app,   remote, sndNxt,       rcvNxt,
      flags, 0xFFFF, std::nullopt, std::vector<std::uint8_t>(payload.begin(), payload.end())};
  if (flags & TcpFlag::syn) segment.mss = mss;
  adapter.inject(packets::tcpPacket(segment));
}

void TcpApp::connect() {
  segment(TcpFlag::syn);
  // The SYN takes a sequence number; the SYN-ACK acknowledges it.
  sndNxt = iss + 1;
}

void TcpApp::send(std::string_view more) {
  pending.append(more);
  flush();
}

void TcpApp::finish() {
  finQueued = true;
  flush();
}

void TcpApp::reset() {
  segment(TcpFlag::rst | TcpFlag::ack);
}

void TcpApp::acknowledge(bool on) {
  acking = on;
  // One ACK covers all that arrived while the app was silent, so the forwarder need not retransmit
  // to get going again.
  if (on && synAcked) segment(TcpFlag::ack);
}

void TcpApp::flush() {
  if (!synAcked) return;
  while (!pending.empty()) {
    const std::size_t inFlight = sndNxt - sndUna;
    // This also keeps the subtraction below from wrapping when the window has shrunk under what is
    // in flight. With a window of 3000, 2000 in flight and 5000 pending, the next segment is 1000
    // bytes, and then this returns.
    if (inFlight >= peerWindow) return;
    const std::size_t size = std::min({pending.size(), mss, peerWindow - inFlight});
    segment(TcpFlag::ack | TcpFlag::psh, std::string_view(pending).substr(0, size));
    sndNxt += static_cast<std::uint32_t>(size);
    pending.erase(0, size);
  }
  // A FIN takes a sequence number too: it waits for room in the window, or it would be dropped.
  if (finQueued && !finSent && sndNxt - sndUna < peerWindow) {
    segment(TcpFlag::fin | TcpFlag::ack);
    finSent = true;
    sndNxt += 1;
  }
}

void TcpApp::handle(const packets::Packet& packet) {
  const auto& tcp = packet.tcp;
  if (tcp.flags & TcpFlag::rst) {
    resetSeen = true;
    return;
  }
  if ((tcp.flags & TcpFlag::syn) && (tcp.flags & TcpFlag::ack)) {
    // A repeated SYN-ACK is only acknowledged again; taking its numbers a second time would rewind
    // a connection already in use.
    if (!synAcked) {
      synAcked = true;
      rcvNxt = tcp.seq + 1;
      sndUna = tcp.ack;
      peerWindow = tcp.window;
    }
    segment(TcpFlag::ack);
    flush();
    return;
  }
  if (!synAcked) return;
  if (tcp.flags & TcpFlag::ack) {
    // The signed difference keeps an older ACK from moving sndUna back, and holds across sequence
    // number wrap.
    if (static_cast<std::int32_t>(tcp.ack - sndUna) > 0) sndUna = tcp.ack;
    peerWindow = tcp.window;
  }
  // A segment may repeat part of what is had: a sender that retransmits may have grown it
  // with newer data. What lies beyond the data had counts.
  bool advanced = false;
  // Counts the leading bytes already received. With rcvNxt 5000 and a segment of 1360 bytes at
  // 4000 it is 1000, so the last 360 are appended and rcvNxt becomes 5360. A segment at 6000 gives
  // -1000 when read as signed, a gap, and is not taken.
  const std::uint32_t had = rcvNxt - tcp.seq;
  if (!finSeen && static_cast<std::int32_t>(had) >= 0 && had <= tcp.payload.size()) {
    data.append(tcp.payload.begin() + had, tcp.payload.end());
    rcvNxt += static_cast<std::uint32_t>(tcp.payload.size() - had);
    advanced = had < tcp.payload.size();
    if (tcp.flags & TcpFlag::fin) {
      finSeen = true;
      rcvNxt += 1;
      advanced = true;
    }
  }
  // A segment out of order, or one already had, is answered with the ACK of what is had.
  if (acking && (advanced || (!tcp.payload.empty() && tcp.seq != rcvNxt))) segment(TcpFlag::ack);
  flush();
}

FakeAdapter::FakeAdapter(ForwarderConfig config)
    : fwd(std::make_unique<Forwarder>(
          io, config, [this](std::span<const std::uint8_t> bytes) { fromForwarder(bytes); })) {}

FakeAdapter::~FakeAdapter() {
  // Ends the forwarder while the members its output writes to still exist; those declared after
  // fwd would otherwise be destroyed before it.
  endForwarder();
}

void FakeAdapter::fromForwarder(std::span<const std::uint8_t> bytes) {
  auto packet = packets::parse(bytes);
  if (!packet || !packet->checksumsValid) {
    wellFormed = false;
    return;
  }
  out.push_back(*packet);
  if (packet->protocol != 6) return;
  for (TcpApp* app : apps) {
    if (app->appEnd() == packet->destination && app->farEnd() == packet->source) {
      app->handle(*packet);
    }
  }
}

void FakeAdapter::deliver() {
  while (fwd && !toForwarder.empty()) {
    const auto packet = std::move(toForwarder.front());
    toForwarder.pop_front();
    fwd->receive(packet);
  }
}

bool FakeAdapter::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    deliver();
    // The condition is checked before the deadline, so it is tried at least once. The loop is not
    // running at this point, so a condition may itself pump.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Once run_for has run out of work the context counts as stopped and would return at once
    // without this.
    io.restart();
    io.run_for(std::chrono::milliseconds(1));
  }
}

void FakeAdapter::pumpFor(std::chrono::milliseconds time) {
  pumpUntil([] { return false; }, time);
}

void FakeAdapter::endForwarder() {
  // The forwarder goes first, so that the poll runs the handlers its end has cancelled and they
  // release what they hold. A second call finds nothing left to do.
  fwd.reset();
  io.restart();
  io.poll();
}

std::vector<packets::Packet> FakeAdapter::udpTo(const socks5::Endpoint& app) const {
  std::vector<packets::Packet> found;
  std::copy_if(out.begin(), out.end(), std::back_inserter(found),
               [&](const packets::Packet& p) { return p.protocol == 17 && p.destination == app; });
  return found;
}

}  // namespace tessaril::forwarder::testing
