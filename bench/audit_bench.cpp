// Throughput of the operations log's write() with 1, 8 and 64 writer threads, compared in the same
// run with a single writer doing one write and one fsync per record (the file kept open), and with
// the plain algorithm that opens, writes, fsyncs and closes the file for every record.
//
//   audit_bench [directory] [seconds per case]
//
// The directory must be on the storage to be measured (not tmpfs); the default is $TMPDIR or /tmp.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "audit/audit_log.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

audit::Record sample(int thread, long n) {
  audit::Record r;
  r.time = "2024-05-01T10:00:00.123456789+08:00";
  r.requestID = "0123456789abcdef0123456789abcdef";
  r.event = "core_status";
  r.target = "thread_" + std::to_string(thread);
  r.method = "GET";
  r.status = 200;
  r.durationMS = n % 1000;
  r.clientIP = "192.168.1.10";
  return r;
}

// Records per second of one thread appending with write+fsync per record.
double reference(const fs::path& file, double seconds, bool reopenEachTime) {
  fs::remove(file);
  int fd = -1;
  long n = 0;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  while (Clock::now() < end) {
    std::string line = audit::encodeRecord(sample(0, n)) + "\n";
    if (fd < 0) fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
        ::fsync(fd) != 0) {
      std::perror("reference append");
      std::exit(1);
    }
    if (reopenEachTime) {
      ::close(fd);
      fd = -1;
    }
    ++n;
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (fd >= 0) ::close(fd);
  return static_cast<double>(n) / elapsed;
}

// Records per second of `threads` writers sharing one log.
double grouped(const fs::path& file, int threads, double seconds) {
  fs::remove(file);
  for (int i = 1; i <= 4; ++i) fs::remove(file.string() + "." + std::to_string(i));
  audit::Log log(file.string(), 2097152);
  std::atomic<bool> stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) log.write(sample(t, n++));
      total += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(total.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(tmp && *tmp ? tmp : "/tmp");
  double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  fs::path dir = base / ("audit_bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "operations.jsonl";

  double ref = reference(file, seconds, false);
  double plain = reference(file, seconds, true);
  std::printf("%-44s %12s %10s\n", "case", "records/s", "vs ref");
  std::printf("%-44s %12.0f %10.2f\n", "reference: 1 thread, write+fsync per record", ref, 1.0);
  std::printf("%-44s %12.0f %10.2f\n", "open+write+fsync+close per record", plain, plain / ref);
  for (int threads : {1, 8, 64}) {
    double r = grouped(file, threads, seconds);
    std::string name = "Log::write, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
    std::printf("%-44s %12.0f %10.2f\n", name.c_str(), r, r / ref);
  }
  fs::remove_all(dir);
  return 0;
}
