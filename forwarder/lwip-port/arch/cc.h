/* The forwarder's platform definitions for lwIP, the same on Linux and Windows (GCC and Clang). */
#ifndef TUN2SOCKS_ARCH_CC_H
#define TUN2SOCKS_ARCH_CC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Implemented in lwip_port.cpp. */
void tun2socks_lwip_diag(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tun2socks_lwip_assert(const char* message, const char* file, int line);
unsigned int tun2socks_lwip_random(void);

#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
    tun2socks_lwip_diag x;    \
  } while (0)
#define LWIP_PLATFORM_ASSERT(x) tun2socks_lwip_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() tun2socks_lwip_random()

/* Both targets are little-endian; the compiler's byte swaps beat lwIP's portable ones. */
#define BYTE_ORDER LITTLE_ENDIAN
#define lwip_htons(x) ((u16_t)__builtin_bswap16((u16_t)(x)))
#define lwip_htonl(x) ((u32_t)__builtin_bswap32((u32_t)(x)))

#endif /* TUN2SOCKS_ARCH_CC_H */
