// What lwIP asks of its platform (arch/cc.h, NO_SYS): the clock, diagnostics, assertions, random
// numbers, and the run-time TCP buffer sizes its options name.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "lwip/sys.h"

extern "C" {

unsigned int tun2socks_tcp_wnd = 0;
unsigned int tun2socks_tcp_snd_buf = 0;

// Milliseconds of a monotonic clock; lwIP's timers compare them with wrap-around.
u32_t sys_now(void) {
  static const auto start = std::chrono::steady_clock::now();
  return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count());
}

void tun2socks_lwip_diag(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

void tun2socks_lwip_assert(const char* message, const char* file, int line) {
  std::fprintf(stderr, "tun2socks: lwIP assertion \"%s\" failed at %s:%d\n", message, file, line);
  std::abort();
}

unsigned int tun2socks_lwip_random(void) {
  static std::minstd_rand generator(std::random_device{}());
  return static_cast<unsigned int>(generator());
}

}  // extern "C"
