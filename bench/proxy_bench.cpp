// The proxy core against Debian's ss-local, both on the same ss-server in the same run, and a
// direct loopback transfer: the core's CPU seconds per GiB moved (from /proc/<pid>/stat) for
// aes-256-gcm and chacha20-ietf-poly1305, each way (goal <= 0.7 x ss-local's), bulk throughput
// (goal >= 1.0 x), time to the first byte of a new connection (goal <= 1.0 x), resident memory
// with 1,000 idle open connections (goal <= 1.0 x), and libgcrypt's raw single-core AEAD speed,
// the limit the path can approach. The single-threaded ss-server caps both clients' throughput,
// so the CPU figure is the one that tells the clients apart. Figures are medians of rounds in
// which the two clients alternate, so a busy moment of the machine falls on both alike.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "ciphers.h"
#include "codec.h"
#include "crypto_library.h"
#include "key_derivation.h"
#include "peers.h"
#include "temp_dir.h"

namespace {

using namespace tessaril;
using namespace tessaril::proxy::test;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using bench::median;
using bench::verdict;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Processor seconds the process has used so far (user and system).
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Debian's ss-local on the same server: the baseline client.
class SsLocal {
 public:
  SsLocal(const std::filesystem::path& dir, int serverPort, const std::string& cipher,
          const std::string& password)
      : socksPort(freePort()) {
    const nlohmann::json settings = {
        {"server", "127.0.0.1"},   {"server_port", serverPort}, {"local_address", "127.0.0.1"},
        {"local_port", socksPort}, {"password", password},      {"method", cipher},
        {"timeout", 30},           {"mode", "tcp_only"}};
    const auto file = dir / ("ss-local-" + std::to_string(socksPort) + ".json");
    writePrivate(file, settings.dump());
    if (auto started = platform::Process::start(program("ss-local", {"-c", file.string()}))) {
      process = std::move(*started);
      ready = waitForPort(socksPort);
    }
  }
  ~SsLocal() {
    if (process) (void)process->terminate();
  }
  int port() const { return socksPort; }
  int pid() const { return process ? process->pid() : -1; }
  bool ready = false;

 private:
  int socksPort;
  std::optional<platform::Process> process;
};

// One bulk transfer through a SOCKS port (0: straight to the target); its wall seconds, or a
// negative figure when it failed.
double transfer(int socksPort, int targetPort, bool download, std::size_t bytes) {
  Client client(socksPort ? socksPort : targetPort, 60000);
  if (socksPort && client.socksConnect(targetPort) != 0) return -1;
  const auto start = Clock::now();
  if (download) {
    client.send("ZERO " + std::to_string(bytes) + "\n");
    std::vector<char> buffer(256 * 1024);
    std::size_t got = 0;
    for (ssize_t n; got < bytes && (n = ::recv(client.fd, buffer.data(), buffer.size(), 0)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    if (got != bytes) return -1;
  } else {
    client.send("SINK " + std::to_string(bytes) + "\n");
    const std::string block(256 * 1024, 'u');
    for (std::size_t sent = 0; sent < bytes; sent += block.size()) {
      if (!client.send({block.data(), std::min(block.size(), bytes - sent)})) return -1;
    }
    if (client.receive(3) != "ok\n") return -1;
  }
  return Seconds(Clock::now() - start).count();
}

// From the start of the connection to the first byte of the target's answer.
double firstByteMs(int socksPort, int targetPort) {
  const auto start = Clock::now();
  Client client(socksPort, 10000);
  if (client.socksConnect(targetPort) != 0 || !client.send("ZERO 1\n") ||
      client.receive(1).empty()) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// libgcrypt sealing 16 KiB chunks on one core for about `seconds`: MiB per second.
double rawAeadMiBps(const proxy::CipherSpec& spec, double seconds) {
  const auto key = proxy::passwordKey("bench", spec.keySize);
  const std::vector<std::uint8_t> salt(spec.saltSize, 1);
  auto sealer = proxy::makeSealer(spec, key, salt);
  std::vector<std::uint8_t> chunk((*sealer)->headerSize() + (*sealer)->maxPayload() + 16);
  std::size_t bytes = 0;
  const auto start = Clock::now();
  while (Seconds(Clock::now() - start).count() < seconds) {
    for (int i = 0; i < 64; ++i) (*sealer)->seal(chunk.data(), (*sealer)->maxPayload());
    bytes += 64 * (*sealer)->maxPayload();
  }
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / Seconds(Clock::now() - start).count();
}

void row(const std::string& name, double baseline, double ours, const char* unit,
         const std::string& goal, bool holds) {
  std::printf("%-46s %10.3f %10.3f  %-7s %6.2f  %s: %s\n", name.c_str(), baseline, ours, unit,
              ours / baseline, goal.c_str(), verdict(holds));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = bench::quickMode(argc, argv);
  const std::size_t bulk = quick ? 4u << 20 : 256u << 20;
  const int rounds = quick ? 1 : 3;
  const int firstBytes = quick ? 5 : 100;
  const int idleConnections = quick ? 50 : 1000;
  if (!proxy::startCryptoLibrary()) return 1;
  // Three descriptors per idle connection on the client side alone.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  std::printf("%-46s %10s %10s  %-7s %6s\n", "figure", "ss-local", "quorlink", "unit", "ratio");
  for (const char* name : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    const auto spec = proxy::findCipher(name);
    std::printf("%-46s %10s %10.0f  %-7s\n",
                (std::string("libgcrypt raw seal, one core, ") + name).c_str(), "",
                rawAeadMiBps(**spec, quick ? 0.05 : 1.0), "MiB/s");
  }

  tessaril::test::TempDir dir;
  Target target;
  double direct[2]{};
  for (const bool download : {true, false}) {
    std::vector<double> times;
    for (int r = 0; r < rounds; ++r) times.push_back(transfer(0, target.port(), download, bulk));
    direct[download] = static_cast<double>(bulk) / (1024.0 * 1024.0) / median(times);
  }
  std::printf("%-46s %10.0f %10.0f  %-7s\n", "direct loopback transfer, down / up", direct[1],
              direct[0], "MiB/s");

  bool failed = false;
  for (const std::string cipher : {"aes-256-gcm", "chacha20-ietf-poly1305"}) {
    const std::string password = "bench password";
    SsServer server(dir.path(), cipher, password);
    SsLocal baseline(dir.path(), server.port(), cipher, password);
    Core ours(dir.path(), {{"server", "127.0.0.1"},
                           {"port", server.port()},
                           {"method", cipher},
                           {"password", password},
                           {"socks_port", freePort()}});
    if (!server.ready() || !baseline.ready || !ours.ready()) {
      std::fprintf(stderr, "proxy_bench: %s: a peer did not start\n", cipher.c_str());
      return 1;
    }
    const int ports[2] = {baseline.port(), ours.port()};
    const int pids[2] = {baseline.pid(), ours.pid()};
    for (const bool download : {true, false}) {
      std::vector<double> cpu[2], speed[2];
      for (int r = 0; r < rounds; ++r) {
        for (int who = 0; who < 2; ++who) {
          const double before = cpuSeconds(pids[who]);
          const double wall = transfer(ports[who], target.port(), download, bulk);
          if (wall <= 0) {
            std::fprintf(stderr, "proxy_bench: %s transfer failed\n",
                         who ? "quorlink" : "ss-local");
            failed = true;
            continue;
          }
          cpu[who].push_back((cpuSeconds(pids[who]) - before) / (static_cast<double>(bulk) / kGiB));
          speed[who].push_back(static_cast<double>(bulk) / (1024.0 * 1024.0) / wall);
        }
      }
      const std::string way = cipher + (download ? ", download" : ", upload");
      const double c0 = median(cpu[0]), c1 = median(cpu[1]);
      const double s0 = median(speed[0]), s1 = median(speed[1]);
      row("core CPU per GiB, " + way, c0, c1, "s/GiB", "goal <= 0.70 x", c1 <= 0.7 * c0);
      row("throughput, " + way, s0, s1, "MiB/s", "goal >= 1.00 x", s1 >= s0);
    }
    if (cipher != "aes-256-gcm") continue;

    std::vector<double> first[2];
    for (int i = 0; i < firstBytes; ++i) {
      for (int who = 0; who < 2; ++who)
        first[who].push_back(firstByteMs(ports[who], target.port()));
    }
    row("time to first byte, new connection", median(first[0]), median(first[1]), "ms",
        "goal <= 1.00 x", median(first[1]) <= median(first[0]));

    double resident[2]{};
    for (int who = 0; who < 2; ++who) {
      std::vector<std::unique_ptr<Client>> held;
      for (int i = 0; i < idleConnections; ++i) {
        auto client = std::make_unique<Client>(ports[who], 10000);
        if (client->socksConnect(target.port()) != 0 || !client->send("HOLD\n")) break;
        held.push_back(std::move(client));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (held.size() != static_cast<std::size_t>(idleConnections)) {
        std::fprintf(stderr, "proxy_bench: only %zu idle connections\n", held.size());
        failed = true;
      }
      resident[who] = residentMiB(pids[who]);
    }
    row("resident memory, " + std::to_string(idleConnections) + " idle connections", resident[0],
        resident[1], "MiB", "goal <= 1.00 x", resident[1] <= resident[0]);
  }
  std::printf("(the ratio is quorlink / ss-local; both against one ss-server in this run)\n");
  return failed ? 1 : 0;
}
