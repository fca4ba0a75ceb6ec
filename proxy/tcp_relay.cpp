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
// What the server sends is read into this much room beyond one whole unit, opened in place.
constexpr std::size_t kDownRoom = 64 * 1024;
// Bytes of the client's request read at a time.
constexpr std::size_t kFrontRead = 2048;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(RelayContext& shared, tcp::socket socket)
      : context(shared), client(std::move(socket)), server(shared.io), idle(shared.io) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // The association's handlers may outlive the session; they must no longer touch its clock.
  ~Session() {
    if (udp) udp->close();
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
  // ---- The request ----
  void readFront() {
    client.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const asio::error_code& ec) {
                        if (ec || self->closed) return self->close();
                        std::array<char, kFrontRead> bytes;
                        asio::error_code error;
                        const std::size_t size = self->client.read_some(asio::buffer(bytes), error);
                        if (error == asio::error::would_block) return self->readFront();
                        if (error) return self->close();
                        self->touch();
                        self->step = self->front.push({bytes.data(), size});
                        self->afterFront();
                      });
  }

  void afterFront() {
    auto then = [self = shared_from_this()] {
      switch (self->step.action) {
        case FrontParser::Action::needMore:
          return self->readFront();
        case FrontParser::Action::refuse:
          return self->close();
        case FrontParser::Action::connect:
          return self->openTunnel();
        case FrontParser::Action::associate:
          return self->associate();
      }
    };
    if (step.reply.empty()) return then();
    asio::async_write(client, asio::buffer(step.reply),
                      [self = shared_from_this(), then](const asio::error_code& ec, std::size_t) {
                        if (ec || self->closed) return self->close();
                        then();
                      });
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
                                if (error) return self->refuseTunnel();
                                self->tunnelOpen();
                              });
        });
  }

  // The server cannot be reached: the client hears it at once.
  void refuseTunnel() {
    asio::async_write(
        client, asio::buffer(step.failedReply),
        [self = shared_from_this()](const asio::error_code&, std::size_t) { self->close(); });
  }

  void tunnelOpen() {
    asio::error_code ec;
    server.set_option(tcp::no_delay(true), ec);
    server.non_blocking(true, ec);
    std::array<std::uint8_t, 32> salt;
    strongRandom({salt.data(), context.spec.saltSize});
    auto madeSealer = makeSealer(context.spec, context.masterKey, salt);
    auto madeOpener = makeOpener(context.spec, context.masterKey);
    if (!madeSealer || !madeOpener) return refuseTunnel();
    sealer = std::move(*madeSealer);
    opener = std::move(*madeOpener);
    stride = sealer->headerSize() + sealer->maxPayload() + sealer->trailerSize();

    // The target's address and whatever the client sent early go first, with the salt.
    const std::size_t sealed = sealPlaintext(step.address + step.upstream);
    step.address.clear();
    step.upstream = std::string();
    const auto preamble = sealer->preamble();
    const std::array<asio::const_buffer, 2> first = {asio::buffer(preamble.data(), preamble.size()),
                                                     asio::buffer(up.get(), sealed)};
    asio::async_write(server, first,
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (error || self->closed) return self->close();
                        self->pumpUp();
                      });
    asio::async_write(client, asio::buffer(step.connectedReply),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                        if (error || self->closed) return self->close();
                        self->pumpDown();
                      });
  }

  std::uint8_t* slot(std::size_t i) { return up.get() + i * stride + sealer->headerSize(); }

  // Seals the `size` bytes just placed in the slots; returns the length of the sealed chunks.
  std::size_t sealSlots(std::size_t size) {
    std::size_t end = 0;
    for (std::size_t i = 0; size > 0; ++i) {
      const std::size_t payload = std::min(size, sealer->maxPayload());
      sealer->seal(up.get() + i * stride, payload);
      end = i * stride + sealer->headerSize() + payload + sealer->trailerSize();
      size -= payload;
    }
    return end;
  }

  std::size_t sealPlaintext(const std::string& text) {
    if (!up) up.reset(new std::uint8_t[kSlots * stride]);
    std::size_t placed = 0;
    for (std::size_t i = 0; placed < text.size(); ++i) {
      const std::size_t take = std::min(text.size() - placed, sealer->maxPayload());
      std::memcpy(slot(i), text.data() + placed, take);
      placed += take;
    }
    return sealSlots(text.size());
  }

  // Client to server: read into the slots, seal, write; the next read only once the server took
  // it all, so a slow server slows its client and nobody else.
  void pumpUp() {
    client.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const asio::error_code& ec) {
                        if (ec || self->closed) return self->close();
                        std::array<asio::mutable_buffer, kSlots> room;
                        for (std::size_t i = 0; i < kSlots; ++i) {
                          room[i] = asio::buffer(self->slot(i), self->sealer->maxPayload());
                        }
                        asio::error_code error;
                        const std::size_t size = self->client.read_some(room, error);
                        if (error == asio::error::would_block) return self->pumpUp();
                        if (error == asio::error::eof) return self->upEnded();
                        if (error) return self->close();
                        self->touch();
                        const std::size_t sealed = self->sealSlots(size);
                        asio::async_write(self->server, asio::buffer(self->up.get(), sealed),
                                          [self](const asio::error_code& failed, std::size_t) {
                                            if (failed || self->closed) return self->close();
                                            self->pumpUp();
                                          });
                      });
  }

  // Server to client: read, open in place, write the plaintext pieces; an unfinished chunk
  // moves to the front of the buffer and waits for the rest.
  void pumpDown() {
    server.async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](const asio::error_code& ec) {
          if (ec || self->closed) return self->close();
          const std::size_t room = self->downRoom();
          if (!self->down) self->down.reset(new std::uint8_t[room]);
          asio::error_code error;
          const std::size_t size = self->server.read_some(
              asio::buffer(self->down.get() + self->held, room - self->held), error);
          if (error == asio::error::would_block) return self->pumpDown();
          if (error == asio::error::eof) return self->downEnded();
          if (error) return self->close();
          self->touch();
          self->held += size;
          self->plain.clear();
          auto used = self->opener->open(self->down.get(), self->held, self->plain);
          // Not the server's data (a wrong password, a changed byte): nothing more is delivered.
          if (!used) return self->close();
          self->out.clear();
          for (const auto& piece : self->plain) self->out.emplace_back(piece.data(), piece.size());
          const std::size_t consumed = *used;
          if (self->out.empty()) {
            self->keepUnfinished(consumed);
            return self->pumpDown();
          }
          asio::async_write(self->client, self->out,
                            [self, consumed](const asio::error_code& failed, std::size_t) {
                              if (failed || self->closed) return self->close();
                              self->keepUnfinished(consumed);
                              self->pumpDown();
                            });
        });
  }

  std::size_t downRoom() const { return kDownRoom + opener->maxUnit(); }

  void keepUnfinished(std::size_t consumed) {
    if (consumed < held) std::memmove(down.get(), down.get() + consumed, held - consumed);
    held -= consumed;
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
      step.action = FrontParser::Action::refuse;
      return afterFront();
    }
    udp = std::move(*opened);
    const auto endpoint = udp->localEndpoint();
    std::string answer("\x05\x00\x00\x01", 4);
    for (const auto b : endpoint.address().to_v4().to_bytes()) answer += static_cast<char>(b);
    answer += static_cast<char>(endpoint.port() >> 8);
    answer += static_cast<char>(endpoint.port() & 0xFF);
    step.reply = answer;
    udp->start();
    asio::async_write(client, asio::buffer(step.reply),
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                        if (ec || self->closed) return self->close();
                        self->holdAssociation();
                      });
  }

  // The association lasts while its TCP connection does; what comes on it is ignored.
  void holdAssociation() {
    client.async_wait(tcp::socket::wait_read,
                      [self = shared_from_this()](const asio::error_code& ec) {
                        if (ec || self->closed) return self->close();
                        std::array<char, 256> ignored;
                        asio::error_code error;
                        self->client.read_some(asio::buffer(ignored), error);
                        if (error && error != asio::error::would_block) return self->close();
                        self->holdAssociation();
                      });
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
  std::unique_ptr<StreamSealer> sealer;
  std::unique_ptr<StreamOpener> opener;
  std::size_t stride = 0;
  // Allocated when first used, so an idle connection holds no buffers.
  std::unique_ptr<std::uint8_t[]> up;
  std::unique_ptr<std::uint8_t[]> down;
  std::size_t held = 0;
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
