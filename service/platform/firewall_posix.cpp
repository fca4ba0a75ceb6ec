#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "firewall.h"

namespace tessaril::platform {

namespace {

namespace fs = std::filesystem;

// The simulated world's filtering platform: the filters in force are the world's filters.json,
// and each change is a line of its calls.jsonl, so the order against the tools' calls shows.
class WorldFilterSession final : public FilterSession {
 public:
  explicit WorldFilterSession(fs::path world) : dir(std::move(world)) {}
  ~WorldFilterSession() override {
    std::error_code ec;
    fs::remove(dir / "filters.json", ec);
    record({"close"});
  }

  Result<void> replace(const std::vector<FirewallFilter>& filters) override {
    auto list = nlohmann::json::array();
    for (const auto& f : filters) list.push_back(filterJson(f));
    const auto temporary = dir / "filters.json.new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << list.dump(1);
      if (!out.flush()) return fail("write " + temporary.string());
    }
    std::error_code ec;
    fs::rename(temporary, dir / "filters.json", ec);
    if (ec) return fail("write filters.json: " + ec.message());
    record({"install", std::to_string(filters.size())});
    return {};
  }

 private:
  void record(const std::vector<std::string>& args) const {
    const nlohmann::json call = {{"tool", "wfp"}, {"args", args}};
    std::ofstream(dir / "calls.jsonl", std::ios::app) << call.dump() << "\n";
  }

  fs::path dir;
};

}  // namespace

Result<std::unique_ptr<FilterSession>> openFilterSession() {
  const char* world = std::getenv("TESSARIL_SIM_WORLD");
  if (world == nullptr || *world == '\0') return fail("this system has no filtering platform");
  return std::make_unique<WorldFilterSession>(world);
}

}  // namespace tessaril::platform
