#include "stack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "arguments.h"
#include "lwip/init.h"
#include "lwip/ip4_frag.h"
#include "lwip/memp.h"
#include "lwip/pbuf.h"
#include "lwip/priv/memp_priv.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/raw.h"
#include "lwip/stats.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"

extern "C" {
extern unsigned int tun2socks_tcp_wnd;
extern unsigned int tun2socks_tcp_snd_buf;
}

namespace tessaril::forwarder {

static_assert(kMaxTcpBuffer <= (0xFFFFu << TCP_RCV_SCALE),
              "the window scale compiled into lwIP must cover the largest -tcp-rcvbuf");
static_assert(2 * TCP_MSS <= kMinTcpBuffer, "lwIP needs two full segments in either buffer");

namespace {

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

Stack* current = nullptr;

ip_addr_t lwipAddress(const asio::ip::address_v4& address) {
  ip_addr_t out;
  ip_addr_set_ip4_u32_val(out, lwip_htonl(address.to_uint()));
  return out;
}

Endpoint endpointAt(const std::uint8_t* address, const std::uint8_t* port) {
  return {asio::ip::address_v4({address[0], address[1], address[2], address[3]}),
          static_cast<std::uint16_t>((port[0] << 8) | port[1])};
}

// Whether the stack should see `packet`: IPv4, TCP or UDP, to a unicast address. Multicast and
// broadcast (from the half-space routes, for example a discovery protocol's) have no one proxy
// destination, and "this network" addresses are not destinations.
bool wanted(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpHeader || (packet[0] >> 4) != 4) return false;
  const std::uint8_t protocol = packet[9];
  if (protocol != kTcp && protocol != kUdp) return false;
  const std::uint8_t first = packet[16];
  return first != 0 && first < 224;
}

}  // namespace

Stack::Stack(asio::io_context& context, Config settings, Output output, Handlers up)
    : io(context), config(settings), out(std::move(output)), handlers(std::move(up)), timer(io) {
  LWIP_ASSERT("one stack at a time", current == nullptr);
  current = this;
  tun2socks_tcp_wnd = config.tcpReceiveBuffer;
  tun2socks_tcp_snd_buf = config.tcpSendBuffer;
  // lwIP's globals (pools, timers) are made once per process; a later stack reuses them.
  static std::once_flag initialised;
  std::call_once(initialised, [] { lwip_init(); });

  // lwIP's default route needs an address of its own; it never appears in a packet, since
  // every connection's address is the one the app asked for.
  ip4_addr_t address;
  ip4_addr_t mask;
  IP4_ADDR(&address, 198, 18, 0, 2);
  IP4_ADDR(&mask, 255, 255, 255, 255);
  netif_add(&interface, &address, &mask, IP4_ADDR_ANY4, this, &Stack::initInterface, ip4_input);
  netif_set_default(&interface);
  netif_set_up(&interface);
  netif_set_link_up(&interface);

  // Listening without a port takes connections to every port (our lwIP patch).
  listener = tcp_listen(tcp_new_ip_type(IPADDR_TYPE_V4));
  tcp_arg(listener, this);
  tcp_accept(listener, &Stack::accept);

  udpIn = raw_new(IP_PROTO_UDP);
  raw_recv(udpIn, &Stack::receiveUdp, this);
  udpOut = udp_new_ip_type(IPADDR_TYPE_V4);
  rearmTimers();
}

Stack::~Stack() {
  sending = false;
  timer.cancel();
  tcp_close(listener);
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  raw_remove(udpIn);
  udp_remove(udpOut);
  // Datagrams waiting for their missing fragments: age them out at once.
  for (int round = 0; round <= IP_REASS_MAXAGE; ++round) ip_reass_tmr();
  netif_remove(&interface);
  current = nullptr;
}

err_t Stack::initInterface(netif* interface) {
  const auto* self = static_cast<Stack*>(interface->state);
  interface->name[0] = 't';
  interface->name[1] = 'n';
  interface->mtu = static_cast<u16_t>(self->config.mtu);
  interface->output = &Stack::output;
  return ERR_OK;
}

err_t Stack::output(netif* interface, pbuf* packet, const ip4_addr_t*) {
  auto* self = static_cast<Stack*>(interface->state);
  if (!self->sending) return ERR_OK;
  if (packet->next == nullptr) {
    self->out(std::span(static_cast<const std::uint8_t*>(packet->payload), packet->len));
    return ERR_OK;
  }
  self->outgoing.resize(packet->tot_len);
  pbuf_copy_partial(packet, self->outgoing.data(), packet->tot_len, 0);
  self->out(self->outgoing);
  return ERR_OK;
}

void Stack::input(std::span<const std::uint8_t> packet) {
  if (!wanted(packet) || packet.size() > 0xFFFF) {
    ++droppedCount;
    return;
  }
  pbuf* copy = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (copy == nullptr) {
    ++droppedCount;
    return;
  }
  std::memcpy(copy->payload, packet.data(), packet.size());
  if (interface.input(copy, &interface) != ERR_OK) pbuf_free(copy);
  rearmTimers();
}

err_t Stack::accept(void* arg, tcp_pcb* connection, err_t error) {
  if (error != ERR_OK || connection == nullptr) return ERR_VAL;
  static_cast<Stack*>(arg)->handlers.accepted(connection);
  return ERR_OK;
}

u8_t Stack::receiveUdp(void* arg, raw_pcb*, pbuf* packet, const ip_addr_t*) {
  auto* self = static_cast<Stack*>(arg);
  // lwIP has checked the IP header and put fragments together; the UDP header is ours to read.
  std::uint8_t header[60 + kUdpHeader];
  const u16_t headerLength =
      static_cast<u16_t>((static_cast<const std::uint8_t*>(packet->payload)[0] & 0x0f) * 4);
  const std::size_t headers = headerLength + kUdpHeader;
  if (pbuf_copy_partial(packet, header, static_cast<u16_t>(headers), 0) == headers) {
    const std::uint8_t* udp = header + headerLength;
    const std::size_t length = static_cast<std::size_t>((udp[4] << 8) | udp[5]);
    if (length >= kUdpHeader && length <= std::size_t{packet->tot_len} - headerLength) {
      const std::size_t size = length - kUdpHeader;
      self->datagramPayload.resize(size);
      pbuf_copy_partial(packet, self->datagramPayload.data(), static_cast<u16_t>(size),
                        static_cast<u16_t>(headerLength + kUdpHeader));
      self->handlers.datagram(endpointAt(header + 12, udp), endpointAt(header + 16, udp + 2),
                              self->datagramPayload);
    }
  }
  pbuf_free(packet);
  return 1;
}

void Stack::sendDatagram(const Endpoint& source, const Endpoint& destination,
                         std::span<const std::uint8_t> payload) {
  // Port 0 would make lwIP bind the sending pcb; no host sends from it.
  if (source.port == 0 || payload.size() > 0xFFFF - kIpHeader - kUdpHeader) return;
  pbuf* datagram = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM);
  if (datagram == nullptr) return;
  pbuf_take(datagram, payload.data(), static_cast<u16_t>(payload.size()));
  const ip_addr_t from = lwipAddress(source.address);
  const ip_addr_t to = lwipAddress(destination.address);
  // The sending pcb is never bound, so it receives nothing; its port is the source port of the
  // datagram at hand, which differs per far host.
  udpOut->local_port = source.port;
  udp_sendto_if_src(udpOut, datagram, &to, destination.port, &interface, &from);
  pbuf_free(datagram);
  rearmTimers();
}

void Stack::rearmTimers() {
  const u32_t wait = sys_timeouts_sleeptime();
  if (wait == SYS_TIMEOUTS_SLEEPTIME_INFINITE) {
    if (timerArmed) timer.cancel();
    timerArmed = false;
    return;
  }
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
  if (timerArmed && timerDue <= due) return;
  timerArmed = true;
  timerDue = due;
  timer.expires_at(due);
  timer.async_wait([this, token = std::weak_ptr(alive)](const asio::error_code& error) {
    if (error || token.expired()) return;
    timersDue();
  });
}

void Stack::timersDue() {
  timerArmed = false;
  sys_check_timeouts();
  rearmTimers();
}

std::size_t Stack::lwipHoldings() {
  // Pool elements live on lwIP's heap (MEMP_MEM_MALLOC), so the heap's count holds them too;
  // what remains of it are packet buffers. The timers' elements stay: lwIP's cyclic timers
  // outlive any one stack.
  std::size_t held = 0;
  std::size_t poolBytes = 0;
  for (int pool = 0; pool < MEMP_MAX; ++pool) {
    const std::size_t used = lwip_stats.memp[pool]->used;
    poolBytes += used * LWIP_MEM_ALIGN_SIZE(memp_pools[pool]->size);
    if (pool != MEMP_SYS_TIMEOUT) held += used;
  }
  return held + (lwip_stats.mem.used - poolBytes);
}

}  // namespace tessaril::forwarder
