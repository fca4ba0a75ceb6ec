/*
 * lwIP's options for the TUN forwarder: one thread owns the stack (no operating system layer),
 * IPv4 TCP and UDP only, for a stack that ends hundreds to thousands of flows of the local machine
 * and hands their data to SOCKS5 connections.
 */
#ifndef TUN2SOCKS_LWIPOPTS_H
#define TUN2SOCKS_LWIPOPTS_H

#ifdef __cplusplus
extern "C" {
#endif

/* The receive window and send buffer of every TCP flow come from the command line
 * ("-tcp-rcvbuf", "-tcp-sndbuf") and are set before the stack starts. lwIP reads both macros at
 * run time, so they name variables. Its preprocessor checks read an identifier as 0: there the
 * conditional picks the default, which the checks accept; at run time the variable is never 0. */
extern unsigned int tun2socks_tcp_wnd;
extern unsigned int tun2socks_tcp_snd_buf;

#ifdef __cplusplus
}
#endif

/* One event loop thread calls lwIP; it drives the timers with sys_check_timeouts(). */
#define NO_SYS 1
#define LWIP_TIMERS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_NETIF_API 0

/* Memory from the C library: what lwIP holds follows the load (idle flows cost little), and no
 * pool caps the number of flows. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

/* Counters of what lwIP holds, so tests can show that nothing is left once flows end. */
#define LWIP_STATS 1
#define LWIP_STATS_DISPLAY 0
#define MEM_STATS 1
#define MEMP_STATS 1
#define LINK_STATS 0
#define ETHARP_STATS 0
#define IP_STATS 0
#define IPFRAG_STATS 0
#define ICMP_STATS 0
#define UDP_STATS 0
#define TCP_STATS 0
#define SYS_STATS 0

/* A layer-3 device: no link header, no ARP. */
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define PBUF_LINK_HLEN 0
#define PBUF_LINK_ENCAPSULATION_HLEN 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

/* IPv4 only: the routes put only IPv4 into the adapter; IPv6 packets are dropped before lwIP. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define IP_FORWARD 0
/* Datagrams the apps send in fragments are put together; answers larger than the MTU leave in
 * fragments. The reassembly timer wakes the loop once a second, the stack's only idle wake-up. */
#define IP_REASSEMBLY 1
#define IP_FRAG 1
#define IP_OPTIONS_ALLOWED 1
/* Our patch: the interface takes packets for every address (lwip-patches/). */
#define LWIP_IP4_ACCEPT_ANY_DEST 1

/* No ICMP: an echo to a far host must not be answered by us as if the host were there. */
#define LWIP_ICMP 0
/* UDP arrives through a raw pcb that takes every datagram; answers leave through udp_sendto_if_src. */
#define LWIP_RAW 1
#define LWIP_UDP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_ACD 0
#define LWIP_IGMP 0
#define LWIP_DNS 0

/* Checksums: the packets come from the local network stack through memory, never from a wire, so
 * incoming checksums are not checked. Outgoing ones are made (the receiving stack checks them),
 * TCP's while the data is copied in. */
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_GEN_UDP 1
#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_CHECK_IP 0
#define CHECKSUM_CHECK_UDP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP 0
#define LWIP_CHECKSUM_ON_COPY 1
/* The fastest of lwIP's portable sums (32 bits at a time); the default sums 16 bits at a time. */
#define LWIP_CHKSUM_ALGORITHM 3

/* TCP. The largest segment; the adapter's MTU lowers it per flow (1360 bytes for an MTU of 1400). */
#define LWIP_TCP 1
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define TCP_WND (tun2socks_tcp_wnd ? tun2socks_tcp_wnd : 32768)
#define TCP_SND_BUF (tun2socks_tcp_snd_buf ? tun2socks_tcp_snd_buf : 32768)
/* Window scaling, so a "-tcp-rcvbuf" above 64 KiB is honoured; 2^8 covers the largest taken (8 MiB). */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 8
/* Enough segments for the largest send buffer in full segments, with room for small writes. */
#define TCP_SND_QUEUELEN 0x8000
/* The run-time buffer sizes above are checked by the forwarder's arguments instead. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define TCP_QUEUE_OOSEQ 1
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_TCP_KEEPALIVE 0
/* TIME_WAIT guards against late duplicates from a network; the adapter's link is memory, so 2 x 10 s
 * rather than 2 x 60 s keeps fewer closed flows around and lets the TCP timer stop sooner. */
#define TCP_MSL 10000UL

#ifdef NDEBUG
#define LWIP_NOASSERT 1
#endif

#endif /* TUN2SOCKS_LWIPOPTS_H */
