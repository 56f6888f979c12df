// Fuzz target for the HTTP server's request reading: request line and header parsing, the header
// limit, body framing (Content-Length, chunked, HTTP/1.0), pipelining and the target split. The
// input is sent as it stands over a loopback connection to a running server, whose write side is
// then shut; the answer is read until the server closes.
//
// Properties: every answer begins with an HTTP/1.1 status line; a handler sees a body only within
// the server's cap, and none when the body was too large; its path never holds a "?".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "net/http_server.h"

namespace {

constexpr std::size_t kMaxBody = 2048;

void handle(net::ResponseWriter& w, net::Request& r) {
  fuzz::check(r.body.size() <= kMaxBody);
  fuzz::check(!r.bodyTooLarge || r.body.empty());
  fuzz::check(r.rawPath.find('?') == std::string::npos);
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(r.bodyTooLarge ? 413 : 200);
  w.write(r.method + " " + r.path + " " + std::to_string(r.body.size()) + "\n");
}

struct Running {
  std::unique_ptr<net::HttpServer> server;
  sockaddr_in addr{};
};

Running& running() {
  static Running* r = [] {
    auto* run = new Running;
    net::ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.maxHeaderBytes = 2048;
    opts.maxBodyBytes = kMaxBody;
    opts.readHeaderTimeout = std::chrono::milliseconds(2000);
    opts.readTimeout = std::chrono::milliseconds(3000);
    opts.idleTimeout = std::chrono::milliseconds(2000);
    opts.writeTimeout = std::chrono::milliseconds(3000);
    opts.maxWorkers = 4;
    // GET and HEAD on the I/O thread, the rest on handler threads: both paths are read.
    opts.handleInline = [](const net::Request& req) { return req.method == "GET" || req.method == "HEAD"; };
    run->server = std::make_unique<net::HttpServer>(opts, handle);
    fuzz::check(run->server->listen().ok());
    std::string bound = run->server->address();
    run->addr.sin_family = AF_INET;
    run->addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(bound.substr(bound.rfind(':') + 1))));
    run->addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::thread([run] { (void)run->server->serve(); }).detach();
    return run;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Running& run = running();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::check(fd >= 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // A reset on close leaves no connection in TIME_WAIT: hundreds of inputs a second would
  // otherwise use up the local ports.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  int tries = 0;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&run.addr), sizeof run.addr) != 0) {
    // The listener's backlog may be full for a moment; a server that stays unreachable is a finding.
    fuzz::check(errno == ECONNREFUSED || errno == EAGAIN || errno == EADDRNOTAVAIL || errno == EINTR);
    fuzz::check(++tries < 200);
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    fuzz::check(fd >= 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close before reading everything
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!answer.empty()) fuzz::check(answer.rfind("HTTP/1.1 ", 0) == 0);
  return 0;
}
