// A Python test peer run as a child process: its standard input and output are pipes, it dies with
// the process that started it, and it is stopped (input closed, SIGTERM, SIGKILL after 5 s, reaped)
// when destroyed.
// The peers print one JSON line once they listen, and stop when their input closes (--watch-stdin).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace lumeta_test {

class PythonPeer {
 public:
  // Runs `python3 ARGS...`; null when the pipes cannot be made.
  static std::unique_ptr<PythonPeer> start(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return nullptr;
    }
    args.insert(args.begin(), "python3");
    std::vector<char*> cargv;  // built before fork: the child only calls async-signal-safe functions
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("python3", cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    auto p = std::unique_ptr<PythonPeer>(new PythonPeer());
    p->pid_ = pid;
    p->stdin_ = in[1];
    p->stdout_ = out[0];
    return p;
  }

  ~PythonPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      // A peer that has not ended 5 s after SIGTERM (e.g. stuck in its own shutdown) is killed.
      ::kill(pid_, SIGTERM);
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= until) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, nullptr, 0);
          break;
        }
        ::usleep(20 * 1000);
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
  }

  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // The first line the peer writes (its ready line) without the line feed; empty when none came
  // within `limit` or its output ended first.
  std::string readyLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd pfd{stdout_, POLLIN, 0};
      if (::poll(&pfd, 1, 200) <= 0) continue;
      char buf[1024];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return {};
      line.append(buf, static_cast<size_t>(n));
    }
    auto end = line.find('\n');
    return end == std::string::npos ? std::string() : line.substr(0, end);
  }

 private:
  PythonPeer() = default;

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace lumeta_test
