#include "tcp_relay.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <memory>

#include "codec.h"
#include "crypto_library.h"
#include "front.h"
#include "udp_relay.h"

namespace tessaril::proxy {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The client's bytes are read straight into the payload room of up to this many chunks and
// sealed there; the sealed chunks then lie one after the other, ready for one write.
constexpr std::size_t kSlots = 4;
// Bytes of the client's request read at a time, into the session itself.
constexpr std::size_t kFrontRead = 512;

// The buffers of both directions, one size: the client's side holds kSlots chunks, the server's
// side whatever it sends, opened in place, with room beyond its largest unit.
class BufferPool {
 public:
  static constexpr std::size_t kSize = 96 * 1024;
  using Buffer = std::unique_ptr<std::uint8_t[]>;

  Buffer take() {
    if (spare.empty()) return Buffer(new std::uint8_t[kSize]);
    auto buffer = std::move(spare.back());
    spare.pop_back();
    return buffer;
  }
  // Freed buffers are kept for the next connections, a few: growing and trimming the heap for
  // each connection cost as much as its keys.
  void giveBack(Buffer buffer) {
    if (buffer && spare.size() < kKept) spare.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::vector<Buffer> spare;
};

thread_local BufferPool buffers;

// Every handler holds the session; it ends when the last one has run. Reads wait for the socket
// to become readable and then read into a buffer, so an idle connection holds no buffer.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RelayContext& shared, tcp::socket socket)
      : context(shared), client(std::move(socket)), server(shared.io), idle(shared.io) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The association's handlers may outlive the session; they must no longer touch its clock.
  ~Session() {
    if (udp) udp->close();
    buffers.giveBack(std::move(up));
    buffers.giveBack(std::move(down));
  }

  void start() {
    asio::error_code ec;
    client.set_option(tcp::no_delay(true), ec);
    client.non_blocking(true, ec);
    touch();
    watchIdle();
    readFront();
  }

 private:
  template <class Member>
  auto then(Member member) {
    return [self = shared_from_this(), member](const asio::error_code& ec, auto&&... rest) {
      if (self->closed) return;
      if (ec) return self->close();
      ((*self).*member)(rest...);
    };
  }

  // ---- The request ----
  void readFront() { client.async_read_some(asio::buffer(frontBytes), then(&Session::frontRead)); }

  void frontRead(std::size_t size) {
    touch();
    step = front.push({frontBytes.data(), size});
    if (step.reply.empty()) return act();
    asio::async_write(client, asio::buffer(step.reply), then(&Session::actAfterReply));
  }

  void actAfterReply(std::size_t) { act(); }

  void act() {
    switch (step.action) {
      case FrontParser::Action::needMore:
        return readFront();
      case FrontParser::Action::refuse:
        return close();
      case FrontParser::Action::connect:
        return openTunnel();
      case FrontParser::Action::associate:
        return associate();
    }
  }

  // ---- The tunnel ----
  void openTunnel() {
    context.resolveServer(
        [self = shared_from_this()](const asio::error_code& ec, RelayContext::Endpoints endpoints) {
          if (self->closed) return;
          if (ec || endpoints.empty()) return self->refuseTunnel();
          asio::async_connect(self->server, endpoints,
                              [self](const asio::error_code& error, const tcp::endpoint&) {
                                if (self->closed) return;
                                if (error || !self->prepareServer()) return self->refuseTunnel();
                                self->tunnelOpen();
                              });
        });
  }

  bool prepareServer() {
    asio::error_code ec;
    server.set_option(tcp::no_delay(true), ec);
    server.non_blocking(true, ec);
    std::array<std::uint8_t, 32> salt;
    strongRandom({salt.data(), context.spec.saltSize});
    auto madeSealer = makeSealer(context.spec, context.masterKey, salt);
    auto madeOpener = makeOpener(context.spec, context.masterKey);
    if (!madeSealer || !madeOpener) return false;
    sealer = std::move(*madeSealer);
    opener = std::move(*madeOpener);
    stride = sealer->headerSize() + sealer->maxPayload() + sealer->trailerSize();
    return kSlots * stride <= BufferPool::kSize && opener->maxUnit() <= BufferPool::kSize / 2;
  }

  // The server cannot be reached: the client hears it at once.
  void refuseTunnel() {
    asio::async_write(
        client, asio::buffer(step.failedReply),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
  }

  // The client hears of the open tunnel first, as it waits for that; then the salt, the target's
  // address and whatever the client sent early go to the server in one write.
  void tunnelOpen() {
    asio::async_write(client, asio::buffer(step.connectedReply), then(&Session::repliedOpen));
    const std::size_t sealed = sealFirst(step.address + step.upstream);
    step.address.clear();
    step.upstream = std::string();
    const auto preamble = sealer->preamble();
    const std::array<asio::const_buffer, 2> first = {asio::buffer(preamble.data(), preamble.size()),
                                                     asio::buffer(firstChunks.get(), sealed)};
    asio::async_write(server, first, then(&Session::firstSent));
  }

  void firstSent(std::size_t) {
    firstChunks.reset();
    pumpUp();
  }

  void repliedOpen(std::size_t) { pumpDown(); }

  std::uint8_t* slot(std::uint8_t* base, std::size_t i) const {
    return base + i * stride + sealer->headerSize();
  }

  // Seals the `size` bytes just placed in the slots from `base`; returns the length of the sealed
  // chunks, which lie one after the other.
  std::size_t sealSlots(std::uint8_t* base, std::size_t size) {
    std::size_t end = 0;
    for (std::size_t i = 0; size > 0; ++i) {
      const std::size_t payload = std::min(size, sealer->maxPayload());
      sealer->seal(base + i * stride, payload);
      end = i * stride + sealer->headerSize() + payload + sealer->trailerSize();
      size -= payload;
    }
    return end;
  }

  std::size_t sealFirst(const std::string& text) {
    // Only as large as the text needs: a connection that then stays idle keeps nothing of it.
    const std::size_t chunks = text.size() / sealer->maxPayload() + 1;
    firstChunks.reset(new std::uint8_t[text.size() + chunks * (stride - sealer->maxPayload())]);
    for (std::size_t i = 0, placed = 0; placed < text.size(); ++i) {
      const std::size_t take = std::min(text.size() - placed, sealer->maxPayload());
      std::memcpy(slot(firstChunks.get(), i), text.data() + placed, take);
      placed += take;
    }
    return sealSlots(firstChunks.get(), text.size());
  }

  // Client to server: read into the slots, seal, write; the next read only once the server took
  // it all, so a slow server slows its own client and nobody else. The first read waits for data
  // before the buffer is made; later ones read at once.
  void pumpUp() {
    if (!up) return client.async_wait(tcp::socket::wait_read, then(&Session::clientReadable));
    client.async_read_some(
        upRoom(), [self = shared_from_this()](const asio::error_code& ec, std::size_t size) {
          self->upRead(ec, size);
        });
  }

  std::array<asio::mutable_buffer, kSlots> upRoom() {
    std::array<asio::mutable_buffer, kSlots> room;
    for (std::size_t i = 0; i < kSlots; ++i) {
      room[i] = asio::buffer(slot(up.get(), i), sealer->maxPayload());
    }
    return room;
  }

  void clientReadable() {
    up = buffers.take();
    asio::error_code error;
    const std::size_t size = client.read_some(upRoom(), error);
    if (error == asio::error::would_block) return pumpUp();
    upRead(error, size);
  }

  void upRead(const asio::error_code& error, std::size_t size) {
    if (closed) return;
    if (error == asio::error::eof) return upEnded();
    if (error) return close();
    touch();
    asio::async_write(server, asio::buffer(up.get(), sealSlots(up.get(), size)),
                      then(&Session::upWritten));
  }

  void upWritten(std::size_t) { pumpUp(); }

  // Server to client: read, open in place, write the plaintext pieces; an unfinished chunk moves
  // to the front of the buffer and waits for the rest.
  void pumpDown() {
    if (!down) return server.async_wait(tcp::socket::wait_read, then(&Session::serverReadable));
    server.async_read_some(
        downRoom(), [self = shared_from_this()](const asio::error_code& ec, std::size_t size) {
          self->downRead(ec, size);
        });
  }

  asio::mutable_buffer downRoom() {
    return asio::buffer(down.get() + held, BufferPool::kSize - held);
  }

  void serverReadable() {
    down = buffers.take();
    asio::error_code error;
    const std::size_t size = server.read_some(downRoom(), error);
    if (error == asio::error::would_block) return pumpDown();
    downRead(error, size);
  }

  void downRead(const asio::error_code& error, std::size_t size) {
    if (closed) return;
    if (error == asio::error::eof) return downEnded();
    if (error) return close();
    touch();
    held += size;
    plain.clear();
    auto used = opener->open(down.get(), held, plain);
    // Not the server's data (a wrong password, a changed byte): nothing more is delivered.
    if (!used) return close();
    consumed = *used;
    out.clear();
    for (const auto& piece : plain) out.emplace_back(piece.data(), piece.size());
    if (out.empty()) return downWritten(0);
    asio::async_write(client, out, then(&Session::downWritten));
  }

  void downWritten(std::size_t) {
    if (consumed < held) std::memmove(down.get(), down.get() + consumed, held - consumed);
    held -= consumed;
    pumpDown();
  }

  // One side is done sending: the other side hears it; both done ends the session.
  void upEnded() {
    upDone = true;
    asio::error_code ec;
    server.shutdown(tcp::socket::shutdown_send, ec);
    if (downDone) close();
  }
  void downEnded() {
    downDone = true;
    asio::error_code ec;
    client.shutdown(tcp::socket::shutdown_send, ec);
    if (upDone) close();
  }

  // ---- UDP ASSOCIATE ----
  void associate() {
    auto opened = UdpAssociation::open(context, lastActive);
    if (!opened) {
      step.reply = reply::kSocksFailed;
      asio::async_write(client, asio::buffer(step.reply), then(&Session::closeAfterReply));
      return;
    }
    udp = std::move(*opened);
    const auto endpoint = udp->localEndpoint();
    step.reply = std::string("\x05\x00\x00\x01", 4);
    for (const auto b : endpoint.address().to_v4().to_bytes()) step.reply += static_cast<char>(b);
    step.reply += static_cast<char>(endpoint.port() >> 8);
    step.reply += static_cast<char>(endpoint.port() & 0xFF);
    udp->start();
    asio::async_write(client, asio::buffer(step.reply), then(&Session::holdAssociation));
  }

  void closeAfterReply(std::size_t) { close(); }

  // The association lasts while its TCP connection does; what comes on it is ignored.
  void holdAssociation(std::size_t = 0) {
    client.async_wait(tcp::socket::wait_read, then(&Session::associationReadable));
  }

  void associationReadable() {
    std::array<char, 256> ignored;
    asio::error_code error;
    client.read_some(asio::buffer(ignored), error);
    if (error && error != asio::error::would_block) return close();
    holdAssociation();
  }

  // ---- Time-out and end ----
  void touch() { lastActive = Clock::now(); }

  void watchIdle() {
    idle.expires_at(lastActive + context.idleTimeout);
    idle.async_wait([self = shared_from_this()](const asio::error_code& ec) {
      if (ec || self->closed) return;
      if (Clock::now() - self->lastActive >= self->context.idleTimeout) return self->close();
      self->watchIdle();
    });
  }

  void close() {
    if (closed) return;
    closed = true;
    asio::error_code ec;
    idle.cancel();
    client.close(ec);
    server.close(ec);
    if (udp) udp->close();
  }

  RelayContext& context;
  tcp::socket client;
  tcp::socket server;
  asio::steady_timer idle;
  Clock::time_point lastActive;
  FrontParser front;
  FrontParser::Step step;
  std::array<char, kFrontRead> frontBytes;
  std::unique_ptr<StreamSealer> sealer;
  std::unique_ptr<StreamOpener> opener;
  std::size_t stride = 0;
  std::unique_ptr<std::uint8_t[]> firstChunks;
  // Allocated when first used, so an idle connection holds no buffers.
  std::unique_ptr<std::uint8_t[]> up;
  std::unique_ptr<std::uint8_t[]> down;
  std::size_t held = 0;
  std::size_t consumed = 0;
  std::vector<std::span<std::uint8_t>> plain;
  std::vector<asio::const_buffer> out;
  std::shared_ptr<UdpAssociation> udp;
  bool upDone = false;
  bool downDone = false;
  bool closed = false;
};

}  // namespace

void serveClient(RelayContext& context, asio::ip::tcp::socket client) {
  std::make_shared<Session>(context, std::move(client))->start();
}

}  // namespace tessaril::proxy
