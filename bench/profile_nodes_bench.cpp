// Nodes of the installed profile: subscriptionNodes against ruby's YAML.safe_load on the same file,
// and the memory the listing adds to the process.
//
//   cmake -S . -B build-bench -G Ninja -DLUMETA_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
//   cmake --build build-bench --target profile_nodes_bench
//   build-bench/bench/profile_nodes_bench [NODES=20000] [BYTES=10485760] [ROUNDS=5]
//
// Writes a generated profile of NODES entries padded to about BYTES under a temporary root, then
// prints the best time of ROUNDS listings in a fresh process each (with its peak RSS growth), the
// best of ROUNDS ruby loads, and the ratio of the two.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "profile/profile_nodes.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long statusKB(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

std::string generate(int nodes, std::size_t bytes) {
  static const char* types[] = {"ss", "vmess", "trojan", "vless", "hysteria2"};
  std::string out = "mixed-port: 7890\nallow-lan: true\nmode: rule\nlog-level: info\nproxies:\n";
  // Each entry carries a comment-free padding field so that the whole comes to about `bytes`.
  std::size_t perNode = bytes > 4096 ? (bytes - 4096) / static_cast<std::size_t>(nodes) : 200;
  std::vector<std::string> names;
  for (int i = 0; i < nodes; ++i) {
    std::string name = "节点 " + std::to_string(i) + " | HK-" + std::to_string(i % 97);
    names.push_back(name);
    std::string entry = "  - name: \"" + name + "\"\n    type: " + types[i % 5] + "\n    server: n" + std::to_string(i) +
                        ".node.example\n    port: " + std::to_string(10000 + i % 50000) +
                        "\n    cipher: aes-128-gcm\n    password: \"p" + std::to_string(i) +
                        "\"\n    udp: true\n    plugin-opts: {mode: websocket, host: cdn.example, path: /ws}\n";
    std::size_t room = perNode > entry.size() + 12 ? perNode - entry.size() - 12 : 0;
    entry += "    sni: \"" + std::string(room, 'x') + "\"\n";
    out += entry;
  }
  out += "proxy-groups:\n  - name: select\n    type: select\n    proxies:\n";
  for (int i = 0; i < std::min(nodes, 50); ++i) out += "      - \"" + names[i] + "\"\n";
  out += "rules:\n  - MATCH,select\n";
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int measure(const std::string& root) {
  long before = statusKB("VmRSS:");
  auto t0 = Clock::now();
  auto r = profile::subscriptionNodes(root);
  auto t1 = Clock::now();
  long peak = statusKB("VmHWM:");
  if (!r) {
    std::fprintf(stderr, "listing failed: %s\n", r.error().detail.c_str());
    return 1;
  }
  std::printf("%.6f %ld %zu\n", seconds(t1 - t0), peak - before, r->nodes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  int nodes = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::size_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10485760;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  fs::path root = fs::temp_directory_path() / ("lumeta-nodes-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "config");
  fs::path file = root / "config" / "lumeta.yaml";
  std::string text = generate(nodes, bytes);
  std::ofstream(file, std::ios::binary) << text;
  std::printf("profile: %zu bytes, %d nodes\n", text.size(), nodes);
  text.clear();
  text.shrink_to_fit();

  auto ctx = base::Context::background();
  double best = 1e9;
  long growthKB = 0;
  std::size_t listed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto out = base::runCommand(ctx, {"/proc/self/exe", "--measure", root.string()}, std::chrono::minutes(2));
    if (!out) {
      std::fprintf(stderr, "measurement failed: %s\n", out.error().c_str());
      return 1;
    }
    double t = 0;
    long kb = 0;
    std::sscanf(out->c_str(), "%lf %ld %zu", &t, &kb, &listed);
    if (t < best) best = t;
    growthKB = std::max(growthKB, kb);
  }
  double rubyBest = 1e9;
  const char* script =
      "require 'yaml'; YAML.safe_load(File.read(ARGV[0]), permitted_classes: [], permitted_symbols: [], aliases: true)";
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto out = base::runCommand(ctx, {"ruby", "-e", script, file.string()}, std::chrono::minutes(2));
    auto t1 = Clock::now();
    if (!out) {
      std::fprintf(stderr, "ruby failed: %s\n", out.error().c_str());
      return 1;
    }
    rubyBest = std::min(rubyBest, seconds(t1 - t0));
  }
  auto size = fs::file_size(file);
  std::printf("subscriptionNodes: best %.3f s, %zu nodes listed, peak RSS growth %.1f MiB (%.2fx the file)\n", best,
              listed, growthKB / 1024.0, growthKB * 1024.0 / static_cast<double>(size));
  std::printf("ruby YAML.safe_load (process included): best %.3f s\n", rubyBest);
  std::printf("ratio subscriptionNodes / ruby: %.2f\n", best / rubyBest);
  fs::remove_all(root);
  return 0;
}
