// The HTTP server over real sockets on 127.0.0.1 with a raw TCP client, and the request helpers.
#include "base/util.h"
#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "net/http.h"

namespace {

using namespace std::chrono_literals;
using net::Handler;
using net::Request;
using net::ResponseWriter;
using net::ServerOptions;

// Upper bound for every blocking read of the test client, so that a broken server fails the test
// instead of hanging it. No test measures time with it.
constexpr int kSocketTimeoutSeconds = 20;

// An answer as the test client parsed it. Header fields keep their arrival order and spelling, and
// lookups ignore case. For a chunked answer, `body` is the concatenation of `chunks`.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;  // for chunked answers, the chunk payloads in order

  // Returns the first matching value, or an empty string when the field is absent. An absent field
  // and an empty one look the same here, so use `has` to tell them apart.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (base::equalFoldASCII(k, name)) return v;
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& h : headers) {
      if (base::equalFoldASCII(h.first, name)) return true;
    }
    return false;
  }
};

// Opens a blocking TCP socket to the loopback address of the given family. Returns the descriptor,
// or -1 with `errno` describing the failed `socket` or `connect` call.
int connectTo(int port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A receive timeout makes `recv` fail with -1 instead of blocking forever. `fill` then returns
  // false without setting `eof_`, so `closedByServer` reports false for a server that kept the
  // connection open.
  timeval tv{kSocketTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    sa.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // `errno` is saved across `close`, which may overwrite it. The graceful shutdown test checks for
  // ECONNREFUSED after this returns -1.
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// A raw TCP client with its own receive buffer. Every read pulls bytes through `fill` into `buf_`,
// and each parser consumes only from the front. Bytes of a following pipelined answer therefore
// stay buffered for the next call. The client owns the descriptor, so it cannot be copied, and the
// destructor closes it. If `connect` failed, `fd_` is -1; `connected` reports this, and `send` and
// `fill` then fail.
class Client {
 public:
  explicit Client(int port, int family = AF_INET) : fd_(connectTo(port, family)) {}
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // True when no byte arrives within `wait` (nothing buffered either).
  bool quietFor(std::chrono::milliseconds wait) {
    // Bytes already buffered count as having arrived, so no poll is made. `poll` returns 0 only on
    // timeout. A peer close or a poll error also makes this return false.
    if (!buf_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  // `send` may write only part of the data, hence the loop. A result of 0 or less counts as
  // failure. MSG_NOSIGNAL makes a write to a connection the server has closed return an error
  // instead of raising SIGPIPE in the test process.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Setting -1 makes a second call, including the one from the destructor, do nothing.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads the status line and header fields.
  std::optional<Response> readHead() {
    // Fills the buffer until the blank line ending the head has arrived. Anything after that line
    // stays in `buf_` for the body or the next answer. Lines without a colon are skipped. Only
    // leading spaces are trimmed from values. An interim "100 Continue" is parsed the same way.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    Response r;
    auto lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    // `rfind` at position 0 is a starts-with test. The minimum length of 12 makes `substr(9, 3)`
    // take three characters: "HTTP/1.1 431 ..." gives 431. `stoi` throws if no digits are there.
    if (statusLine.rfind("HTTP/1.1 ", 0) != 0 || statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(statusLine.substr(9, 3));
    // When the head is only the status line, `lineEnd` is npos and the field loop is skipped.
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      auto next = head.find("\r\n", pos);
      if (next == std::string::npos) next = head.size();
      std::string line = head.substr(pos, next - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers.emplace_back(line.substr(0, colon), value);
      }
      // On the last line `next` equals the head's size, so `pos` goes past the end and the loop
      // stops.
      pos = next + 2;
    }
    return r;
  }

  // One chunk of a chunked body; empty string for the last chunk, nullopt on a framing error.
  std::optional<std::string> readChunk() {
    std::size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    // `stoul` in base 16 reads the leading hex digits and stops at the first other character: "a"
    // gives 10. It throws when the line has no digits.
    std::size_t size = std::stoul(buf_.substr(0, end), nullptr, 16);
    buf_.erase(0, end + 2);
    // Waits until the payload and its trailing CRLF are both buffered. For the last chunk (size
    // 0), this is just the CRLF that ends the body. A trailer field there fails the check below.
    while (buf_.size() < size + 2) {
      if (!fill()) return std::nullopt;
    }
    if (buf_.compare(size, 2, "\r\n") != 0) return std::nullopt;
    std::string data = buf_.substr(0, size);
    buf_.erase(0, size + 2);
    return data;
  }

  // A whole answer; `head` for answers to HEAD requests (no body follows).
  std::optional<Response> read(bool head = false) {
    auto r = readHead();
    if (!r) return r;
    if (head || r->status == 204 || r->status == 304) return r;
    // The whole value must equal "chunked", ignoring case, and only the first Transfer-Encoding
    // field is looked at.
    if (base::equalFoldASCII(r->header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        auto c = readChunk();
        if (!c) return std::nullopt;
        if (c->empty()) break;
        r->chunks.push_back(*c);
        r->body += *c;
      }
      return r;
    }
    if (r->has("Content-Length")) {
      std::size_t n = std::stoul(r->header("Content-Length"));
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r->body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // Ends when `fill` fails, which happens at end of input or after the receive timeout.
    while (fill()) {
    }
    // The buffer is cleared after the move because a moved-from string has no guaranteed contents.
    r->body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // True when the server closes the connection (end of input) without sending anything more.
  bool closedByServer() {
    while (fill()) {
    }
    return eof_ && buf_.empty();
  }

  const std::string& pending() const { return buf_; }

 private:
  // Once end of input is seen, `recv` is not called again. An error or timeout returns false but
  // leaves `eof_` unset.
  bool fill() {
    if (fd_ < 0 || eof_) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // -1 when the connection failed or was closed.
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// A one-shot signal between the handler threads and the test.
class Latch {
 public:
  // The flag is set under the mutex, so a waiter that has just checked it cannot miss the
  // notification.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Opening is permanent: a wait after `open` returns true at once, since the predicate is checked
  // first. Returns false when the limit passes. Tests assert on the result, so a handler that
  // never runs fails the test instead of hanging it.
  bool wait(std::chrono::seconds limit = std::chrono::seconds(kSocketTimeoutSeconds)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs `fn` when leaving scope, including when an ASSERT returns early from a test. `fn` must be
// set: calling an empty `std::function` throws, and a throw from this implicitly noexcept
// destructor calls `std::terminate`.
struct Finally {
  std::function<void()> fn;
  ~Finally() { fn(); }
};

// Owns an HttpServer. The constructor listens, reads the chosen port from `address()` and runs
// `serve()` on a background thread. `stop` or the destructor shuts the server down, joins the
// thread and checks what `serve()` returned. `listen` must come before both `address()` and
// `serve()`.
class TestServer {
 public:
  TestServer(ServerOptions opts, Handler handler) {
    // The default address is replaced only when the caller left it unchanged, so tests that choose
    // their own address (such as the IPv6 one) keep it. Port 0 lets the system pick a free port.
    if (opts.listen == ServerOptions{}.listen) opts.listen = "127.0.0.1:0";
    server_ = std::make_unique<net::HttpServer>(opts, std::move(handler));
    auto st = server_->listen();
    // On failure the test goes on, and the later steps fail.
    EXPECT_TRUE(st.ok()) << st.error();
    auto addr = server_->address();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    // `served_` is written on the server thread and read only in `stop` after `join`, which orders
    // the write before the read.
    thread_ = std::thread([this] { served_ = server_->serve(); });
  }
  ~TestServer() { stop(); }

  int port() const { return port_; }
  net::HttpServer& server() { return *server_; }

  // Shuts down and waits until serve() has returned.
  void stop(std::chrono::milliseconds limit = 2s) {
    // After the first join the thread is no longer joinable, so a destructor after an explicit
    // `stop` does nothing.
    if (!thread_.joinable()) return;
    server_->shutdown(limit);
    thread_.join();
    EXPECT_TRUE(served_.ok()) << served_.error();
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::thread thread_;
  base::Status served_;
  int port_ = 0;
};

// The text is captured by value, so each handler copy owns it on whatever thread runs it.
Handler textHandler(std::string text) {
  return [text](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.write(text);
  };
}

// Builds a minimal HTTP/1.1 GET with a Host field. `extra` is inserted before the blank line and
// must end with its own CRLF. `get("/a")` gives "GET /a HTTP/1.1\r\nHost: test\r\n\r\n".
std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

// ---------------------------------------------------------------------------------------------
// Request helpers

TEST(RequestHelpers, QueryParsesLikeAForm) {
  Request req;
  // "a" appears twice and `query` returns the first value. Both "%20" and "+" decode to a space in
  // "b". The empty pair from "&&" adds nothing.
  req.rawQuery = "a=1&a=2&b=%20x+y&bad=%zz&c&semi=1;x=2&&e=";
  EXPECT_EQ(req.query("a"), "1");
  EXPECT_EQ(req.query("b"), " x y");
  EXPECT_TRUE(req.hasQuery("c"));
  EXPECT_EQ(req.query("c"), "");
  EXPECT_TRUE(req.hasQuery("e"));
  EXPECT_FALSE(req.hasQuery("bad"));   // malformed escape: the pair is dropped
  EXPECT_FALSE(req.hasQuery("semi"));  // a semicolon is not a separator; the pair is dropped
  EXPECT_FALSE(req.hasQuery("missing"));
  EXPECT_EQ(req.query("missing"), "");
}

TEST(RequestHelpers, CookiesOfOneNameInOrderAcrossHeaders) {
  Request req;
  // Both Cookie fields are scanned in order, whatever their case. The quoted "two" comes back
  // without quotes, the value containing a backslash is left out, and "sid=" gives an empty
  // string.
  req.headers.add("Cookie", "sid=one; other=x;  sid=\"two\" ");
  req.headers.add("cookie", "sid=th\\ree; sid=four;sid=");
  EXPECT_EQ(req.cookies("sid"), (std::vector<std::string>{"one", "two", "four", ""}));
  EXPECT_EQ(req.cookies("other"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(req.cookies("none").empty());
}

TEST(RequestHelpers, HeadersAreCaseInsensitiveAndSetReplacesAll) {
  net::Headers h;
  h.add("X-One", "1");
  h.add("x-two", "2");
  h.add("x-one", "3");
  EXPECT_EQ(h.get("X-ONE"), "1");
  EXPECT_EQ(h.values("x-one"), (std::vector<std::string>{"1", "3"}));
  // `set` leaves one value and keeps the position of the first field with that name.
  h.set("X-One", "9");
  EXPECT_EQ(h.values("x-one"), (std::vector<std::string>{"9"}));
  EXPECT_EQ(h.fields().front().first, "X-One");  // kept its place
  h.del("X-TWO");
  EXPECT_FALSE(h.has("x-two"));
  EXPECT_EQ(h.fields().size(), 1u);
}

TEST(RequestHelpers, HostOfAddrAndPercentDecode) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {{"127.0.0.1:8089", "127.0.0.1"}, {"[::1]:80", "::1"}, {"router.lan", "router.lan"},
               {"::1", "::1"},                  {"[::1]", "[::1]"}, {"host:", "host"}};
  // A port is stripped, and brackets are removed only when a port follows them. A bare "::1" is
  // kept whole, "[::1]" alone is kept as is, and a trailing colon with no port is dropped.
  for (const auto& c : cases) EXPECT_EQ(net::hostOfAddr(c.in), c.host) << c.in;

  std::string out;
  // Path decoding leaves "+" unchanged but decodes "%2F" and "%2e", so a decoded path can contain
  // new slashes and dot segments. Truncated or non-hex escapes fail.
  EXPECT_TRUE(net::percentDecode("/a%20b/%2e%2E/c+d%2F", out));
  EXPECT_EQ(out, "/a b/../c+d/");
  EXPECT_FALSE(net::percentDecode("/%zz", out));
  EXPECT_FALSE(net::percentDecode("/abc%4", out));
  EXPECT_FALSE(net::percentDecode("%", out));
}

TEST(RequestHelpers, HTTPDates) {
  // Formatting round-trips. Parsing accepts the RFC 1123, RFC 850 and asctime forms but no zone
  // other than GMT, and it rejects impossible calendar dates.
  EXPECT_EQ(net::httpDate(1700000000), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(net::parseHTTPDate("Tue, 14 Nov 2023 22:13:20 GMT"), std::optional<std::time_t>(1700000000));
  EXPECT_EQ(net::parseHTTPDate("Tuesday, 14-Nov-23 22:13:20 GMT"), std::optional<std::time_t>(1700000000));
  EXPECT_EQ(net::parseHTTPDate("Tue Nov 14 22:13:20 2023"), std::optional<std::time_t>(1700000000));
  EXPECT_EQ(net::parseHTTPDate("Sun Nov  6 08:49:37 1994"), std::optional<std::time_t>(784111777));
  EXPECT_FALSE(net::parseHTTPDate("Tue, 14 Nov 2023 22:13:20 UTC"));
  EXPECT_FALSE(net::parseHTTPDate("Tue, 31 Feb 2023 22:13:20 GMT"));
  EXPECT_FALSE(net::parseHTTPDate(""));
}

// ---------------------------------------------------------------------------------------------
// Server

TEST(HttpServer, RequestFieldsReachTheHandler) {
  std::mutex mu;
  Request seen;
  // The handler runs on a server thread, so the copy of the request is made under the mutex the
  // test reads it with.
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    {
      std::lock_guard lk(mu);
      seen = req;
    }
    w.write("ok");
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(
      "PATCH /a%20b/c%2Fd?x=1&y=hello+world HTTP/1.1\r\nHost: example.test:8089\r\nCookie: s=1; t=2\r\n"
      "X-Mixed-Case: v\r\nContent-Length: 4\r\n\r\nbody"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->header("Content-Length"), "2");
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_TRUE(r->has("Date"));

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.target, "/a%20b/c%2Fd?x=1&y=hello+world");
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(seen.rawPath, "/a%20b/c%2Fd");
  EXPECT_EQ(seen.rawQuery, "x=1&y=hello+world");
  EXPECT_EQ(seen.query("y"), "hello world");
  EXPECT_EQ(seen.host, "example.test:8089");
  EXPECT_EQ(seen.body, "body");
  EXPECT_FALSE(seen.bodyTooLarge);
  EXPECT_EQ(seen.cookies("t"), (std::vector<std::string>{"2"}));
  // Index 2 because fields keep arrival order (Host, Cookie, X-Mixed-Case) and their spelling.
  EXPECT_EQ(seen.headers.fields()[2].first, "X-Mixed-Case");
  EXPECT_EQ(net::hostOfAddr(seen.remoteAddr), "127.0.0.1");
  // `remoteAddr` carries a port after the host.
  EXPECT_NE(seen.remoteAddr.find(':'), std::string::npos);
}

TEST(HttpServer, AbsoluteTargetGivesHostAndPath) {
  std::mutex mu;
  std::string host, path;
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    std::lock_guard lk(mu);
    host = req.host;
    path = req.path;
  });
  Client c(srv.port());
  // The absolute-form target supplies host and path, overriding the Host field.
  ASSERT_TRUE(c.send("GET http://other.test/x?y HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  std::lock_guard lk(mu);
  EXPECT_EQ(host, "other.test");
  EXPECT_EQ(path, "/x");
}

TEST(HttpServer, KeepAliveAndPipelining) {
  std::atomic<int> calls{0};
  Latch slowEntered, releaseSlow;
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    ++calls;
    if (req.path == "/slow") {
      slowEntered.open();
      releaseSlow.wait();
    }
    w.write(req.path);
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/one")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "/one");
  // An HTTP/1.1 keep-alive answer carries no Connection field.
  EXPECT_FALSE(r1->has("Connection"));
  // Two requests in one write come back in order on the same connection.
  ASSERT_TRUE(c.send(get("/two") + get("/three")));
  auto r2 = c.read();
  auto r3 = c.read();
  ASSERT_TRUE(r2 && r3);
  EXPECT_EQ(r2->body, "/two");
  EXPECT_EQ(r3->body, "/three");
  EXPECT_EQ(calls.load(), 3);

  // A request that arrives while an earlier one is still handled waits its turn; input that
  // arrives after it is read correctly too.
  ASSERT_TRUE(c.send(get("/slow")));
  // Waits until the handler is blocked, so "/next" is sent while "/slow" is still being handled.
  ASSERT_TRUE(slowEntered.wait());
  ASSERT_TRUE(c.send(get("/next")));
  releaseSlow.open();
  auto slow = c.read();
  auto next = c.read();
  ASSERT_TRUE(slow && next);
  EXPECT_EQ(slow->body, "/slow");
  EXPECT_EQ(next->body, "/next");
  ASSERT_TRUE(c.send(get("/after")));
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(after->body, "/after");

  // HTTP/1.0: closed after the answer unless the client asks to keep it.
  Client old(srv.port());
  ASSERT_TRUE(old.send("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto k = old.read();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->header("Connection"), "keep-alive");
  // Without a keep-alive request, an HTTP/1.0 answer carries "Connection: close" and the server
  // closes afterwards.
  ASSERT_TRUE(old.send("GET /b HTTP/1.0\r\n\r\n"));
  auto last = old.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "/b");
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(old.closedByServer());
}

TEST(HttpServer, HTTP10WithTransferEncodingIsAnsweredOnceThenClosed) {
  std::atomic<int> calls{0};
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    ++calls;
    w.write(req.path + ":" + req.body);
  });
  // The client asks to keep the connection, and a second request follows in the same write.
  Client c(srv.port());
  // The chunked body is read and answered, but the connection closes after it. The following
  // request in the same write never reaches the handler, as the call count of 1 shows.
  ASSERT_TRUE(c.send("POST /first HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "3\r\nabc\r\n0\r\n\r\n"
                     "GET /smuggled HTTP/1.0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/first:abc");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, HeaderLimitCountsTheWholeHeader) {
  ServerOptions opts;
  opts.maxHeaderBytes = 16384;
  TestServer srv(opts, textHandler("ok"));
  // Builds a request of exactly `total` bytes, blank line included. The fixed parts take 35 plus 4
  // bytes, so 16384 gives 16345 padding characters. Any total below 39 would underflow the size.
  auto requestOfSize = [](std::size_t total) {
    std::string start = "GET / HTTP/1.1\r\nHost: test\r\nX-Pad: ";
    std::string end = "\r\n\r\n";
    return start + std::string(total - start.size() - end.size(), 'p') + end;
  };
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{16384, 200}, {16385, 431}, {100000, 431}};
  for (const auto& tc : cases) {
    Client c(srv.port());
    std::string req = requestOfSize(tc.size);
    ASSERT_EQ(req.size(), tc.size);
    ASSERT_TRUE(c.send(req));
    auto r = c.read();
    ASSERT_TRUE(r) << tc.size;
    EXPECT_EQ(r->status, tc.status) << tc.size;
    if (tc.status == 431) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(c.closedByServer());
    } else {
      // Still usable afterwards.
      ASSERT_TRUE(c.send(get("/")));
      auto again = c.read();
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST(HttpServer, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  TestServer srv({}, [&](ResponseWriter& w, Request&) { ++calls; });
  // Each case gets its own connection. Doubtful body framing gives 400, while an unknown transfer
  // coding gives 501. In every case the server must close, and the handler is never called.
  struct Case {
    const char* raw;
    int status;
  } cases[] = {
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 without Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: test\r\nContent-Length: x\r\n\r\n", 400},
      {"GET nopath HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      {"GET /\x01 HTTP/1.1\r\nHost: test\r\n\r\n", 400},
      // Body length in doubt: refused rather than guessed.
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\nabcd", 501},
  };
  for (const auto& [raw, status] : cases) {
    Client c(srv.port());
    ASSERT_TRUE(c.send(raw));
    auto r = c.read();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, status) << raw;
    EXPECT_EQ(r->header("Connection"), "close") << raw;
    EXPECT_TRUE(c.closedByServer()) << raw;
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, HeaderAndIdleTimeoutsCloseTheConnection) {
  ServerOptions opts;
  opts.readHeaderTimeout = 200ms;
  // Both limits are well under the client's 20 s receive timeout, so `closedByServer` only
  // succeeds if the server closes on its own.
  opts.idleTimeout = 200ms;
  TestServer srv(opts, textHandler("ok"));

  // A header that never ends: closed without an answer.
  Client partial(srv.port());
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: test\r\n"));
  EXPECT_TRUE(partial.closedByServer());

  // A connection that never sends anything.
  Client silent(srv.port());
  // Closed even though the client never sent a byte.
  EXPECT_TRUE(silent.closedByServer());

  // An idle keep-alive connection after one answer.
  Client idle(srv.port());
  ASSERT_TRUE(idle.send(get("/")));
  auto r = idle.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // After one answer, the idle limit closes the kept-alive connection.
  EXPECT_TRUE(idle.closedByServer());
}

TEST(HttpServer, ContextEndsWhenTheClientDisconnects) {
  Latch entered;
  std::promise<base::ContextError> result;
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    entered.open();
    // `waitFor` returns when the context ends or the limit passes. Here only the client closing
    // its end should end it.
    req.ctx.waitFor(std::chrono::seconds(kSocketTimeoutSeconds));
    result.set_value(req.ctx.error());
  });
  auto future = result.get_future();
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send(get("/long")));
    ASSERT_TRUE(entered.wait());
  }  // the client closes here
  EXPECT_EQ(future.get(), base::ContextError::canceled);
}

TEST(HttpServer, ContextEndsWhenTheReadTimeoutPassesButTheAnswerIsStillSent) {
  ServerOptions opts;
  // The read limit ends the handler's context after 300 ms, but the answer written afterwards
  // still reaches the client with status 200.
  opts.readTimeout = 300ms;
  TestServer srv(opts, [&](ResponseWriter& w, Request& req) {
    req.ctx.waitFor(std::chrono::seconds(kSocketTimeoutSeconds));
    w.write(req.ctx.done() ? req.ctx.errorText() : "still running");
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/long")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // `errorText` for a canceled context is the text checked here.
  EXPECT_EQ(r->body, "context canceled");
}

TEST(HttpServer, ContextOfAFinishedRequestIsEnded) {
  std::promise<base::Context> kept;
  std::atomic<bool> first{true};
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    // `exchange` lets only the first request set the promise, since a second `set_value` would
    // throw.
    if (first.exchange(false)) kept.set_value(req.ctx);
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(c.read());
  auto ctx = kept.get_future().get();
  // The copied context has ended once the handler returned, while the connection itself stays
  // usable.
  EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(kSocketTimeoutSeconds)));
  // Only the handler's return ended it: the connection stays open.
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_TRUE(c.read());
}

TEST(HttpServer, BodyLimit) {
  ServerOptions opts;
  opts.maxBodyBytes = 16;
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> seen;
  TestServer srv(opts, [&](ResponseWriter& w, Request& req) {
    {
      std::lock_guard lk(mu);
      seen.emplace_back(req.bodyTooLarge, req.body);
    }
    if (req.bodyTooLarge) {
      w.writeHeader(413);
      w.write("too large");
      return;
    }
    w.write("got " + req.body);
  });
  // Builds a POST whose Content-Length matches `body`. `extra` goes before the blank line and must
  // end with CRLF.
  auto post = [](std::string body, std::string extra = "") {
    return "POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "\r\n" + body;
  };
  {
    Client c(srv.port());
    // Exactly 16 bytes equals the limit and is accepted.
    ASSERT_TRUE(c.send(post(std::string(16, 'a'))));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got " + std::string(16, 'a'));
    EXPECT_FALSE(r->has("Connection"));
  }
  // Over the limit by declared length, and by a chunked body that grows past it.
  const std::string tooLarge[] = {
      post(std::string(17, 'b')),
      "POST /p HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
  };
  for (const auto& raw : tooLarge) {
    Client c(srv.port());
    // The handler is still called, with `bodyTooLarge` set and an empty body. It answers 413
    // itself, and the server then closes.
    ASSERT_TRUE(c.send(raw));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedByServer());
  }
  // A client that waits for "100 Continue" gets it for a body within the limit, and not otherwise.
  {
    Client c(srv.port());
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
    // A declared 3 bytes is within the limit, so the interim 100 comes before the client sends the
    // body.
    auto interim = c.readHead();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.send("xyz"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "got xyz");
  }
  {
    Client c(srv.port());
    // A declared 100 bytes is over the limit: no interim answer, and the handler's 413 comes
    // directly.
    ASSERT_TRUE(c.send("POST /p HTTP/1.1\r\nHost: test\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
  }
  std::lock_guard lk(mu);
  // Entries in request order: 0 is the 16-byte body, 1 and 2 the over-limit ones, 3 the "xyz"
  // body, 4 the refused 100-continue request.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen[1].first && seen[1].second.empty());
  EXPECT_TRUE(seen[2].first && seen[2].second.empty());
  EXPECT_FALSE(seen[3].first);
  EXPECT_TRUE(seen[4].first);
}

TEST(HttpServer, AnswerFraming) {
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    if (req.path == "/headers") {
      // CR and LF in a value each become a space: "a\r\nInjected: yes" is sent as "a  Injected:
      // yes", so no new field is created.
      w.header().set("X-Custom-Name", "a\r\nInjected: yes");
      w.header().set("Content-Length", "999");  // replaced by the real length
      w.header().set("Content-Type", "text/plain");
      w.writeHeader(201);
      // After `writeHeader`, header changes and a second status are ignored.
      w.header().set("X-Too-Late", "1");
      w.writeHeader(500);  // ignored
      w.write("abc");
    } else if (req.path == "/nocontent") {
      w.writeHeader(204);
      w.write("dropped");
    } else if (req.path == "/declared-head") {
      w.header().set("Content-Length", "42");
    } else if (req.path == "/close") {
      w.header().set("Connection", "close");
      w.write("bye");
    } else {
      w.header().set("Content-Type", "text/plain");
      w.write("hello");
    }
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/headers")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "abc");
  EXPECT_EQ(r->header("Content-Length"), "3");
  EXPECT_EQ(r->header("X-Custom-Name"), "a  Injected: yes");
  EXPECT_FALSE(r->has("Injected"));
  EXPECT_FALSE(r->has("X-Too-Late"));
  bool exactName = false;
  // The exact spelling is checked by hand because `header()` ignores case.
  for (const auto& h : r->headers) exactName = exactName || h.first == "X-Custom-Name";
  EXPECT_TRUE(exactName);

  // HEAD: the length of the body the handler wrote, no body bytes; the next answer follows directly.
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: test\r\n\r\n"));
  // `read(true)`, because a HEAD answer announces 5 bytes but sends none. Reading a body would
  // take the next answer's bytes.
  auto h = c.read(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("Content-Length"), "5");
  ASSERT_TRUE(c.send("HEAD /declared-head HTTP/1.1\r\nHost: test\r\n\r\n"));
  auto dh = c.read(true);
  ASSERT_TRUE(dh);
  // The handler wrote nothing, so its declared length is kept.
  EXPECT_EQ(dh->header("Content-Length"), "42");
  ASSERT_TRUE(c.send(get("/nocontent")));
  auto nc = c.read();
  ASSERT_TRUE(nc);
  EXPECT_EQ(nc->status, 204);
  // A 204 answer drops the written body and has no Content-Length.
  EXPECT_FALSE(nc->has("Content-Length"));
  ASSERT_TRUE(c.send(get("/x")));
  auto x = c.read();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->body, "hello");

  ASSERT_TRUE(c.send(get("/close")));
  auto bye = c.read();
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->body, "bye");
  EXPECT_EQ(bye->header("Connection"), "close");
  EXPECT_TRUE(c.closedByServer());
}

TEST(HttpServer, StreamedAnswerIsSentAtEachFlush) {
  Latch proceed;
  std::atomic<bool> flushResult{false};
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    w.header().set("Content-Type", "text/plain");
    w.write("first");
    // Flushing before the end sends the head with chunked coding, since the length is not yet
    // known. The first chunk can be read while the handler is still blocked in `wait`.
    flushResult = w.flush();
    proceed.wait();
    w.write("second");
    w.flush();
    w.write("third");
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/stream")));
  auto head = c.readHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->has("Content-Length"));
  // The first piece arrives while the handler still waits.
  EXPECT_EQ(c.readChunk(), std::optional<std::string>("first"));
  proceed.open();
  EXPECT_EQ(c.readChunk(), std::optional<std::string>("second"));
  // Read only after the second chunk arrived, so the handler has passed the first flush.
  EXPECT_TRUE(flushResult.load());
  EXPECT_EQ(c.readChunk(), std::optional<std::string>("third"));
  EXPECT_EQ(c.readChunk(), std::optional<std::string>(""));
  // The connection stays usable.
  ASSERT_TRUE(c.send(get("/stream")));
  // `proceed` is already open, so this run goes straight through, and `read` joins the chunks into
  // the body.
  auto again = c.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "firstsecondthird");
}

TEST(HttpServer, FlushWithDeclaredLengthAndHTTP10) {
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    // With a declared length, a flush sends plain bytes: "abc" plus "def" fill the 6 declared, and
    // the connection stays keep-alive.
    if (req.path == "/declared") w.header().set("Content-Length", "6");
    w.write("abc");
    w.flush();
    w.write("def");
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/declared")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "6");
  EXPECT_EQ(r->body, "abcdef");
  ASSERT_TRUE(c.send(get("/declared")));  // still keep-alive
  EXPECT_TRUE(c.read());

  // HTTP/1.0 has no chunked coding: the body ends with the connection.
  Client old(srv.port());
  // HTTP/1.0 cannot use chunks, so the answer ends with the connection despite the keep-alive
  // request. `read` takes its read-until-close path.
  ASSERT_TRUE(old.send("GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto o = old.read();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->header("Connection"), "close");
  EXPECT_EQ(o->body, "abcdef");
}

TEST(HttpServer, GracefulShutdownLetsARunningRequestFinish) {
  Latch entered, release;
  std::promise<base::ContextError> slowCtx;
  auto srv = std::make_unique<TestServer>(ServerOptions{}, [&](ResponseWriter& w, Request& req) {
    if (req.path == "/slow") {
      entered.open();
      release.wait();
      slowCtx.set_value(req.ctx.error());
      w.write("finished");
      return;
    }
    w.write("fast");
  });
  int port = srv->port();

  Client idle(port);
  ASSERT_TRUE(idle.send(get("/fast")));
  ASSERT_TRUE(idle.read());

  Client slow(port);
  ASSERT_TRUE(slow.send(get("/slow")));
  ASSERT_TRUE(entered.wait());

  // shutdown() blocks until serving has ended, so it is called from other threads.
  std::atomic<bool> firstReturned{false};
  // Runs in its own thread because `shutdown` blocks while the slow request is still running.
  std::thread first([&] {
    srv->server().shutdown(std::chrono::seconds(kSocketTimeoutSeconds));
    firstReturned = true;
  });
  std::thread second;
  // Releases the handler, joins both threads and stops the server even when an ASSERT returns
  // early. Destroying a joinable `std::thread` would call `std::terminate`.
  Finally cleanup{[&] {
    release.open();
    if (first.joinable()) first.join();
    if (second.joinable()) second.join();
    srv->stop();
  }};

  // The idle connection is closed; the listener is gone before that happens.
  EXPECT_TRUE(idle.closedByServer());
  // The listener is closed, so a new connection is refused, and `connectTo` keeps that `errno`.
  EXPECT_EQ(connectTo(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  second = std::thread([&] { srv->server().shutdown(1ms); });  // a second call changes nothing
  // Still blocked, because the slow request has not finished.
  EXPECT_FALSE(firstReturned.load());

  release.open();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // The answer of a request running during shutdown carries "Connection: close".
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(slow.closedByServer());
  first.join();  // returns once serve() has returned
  EXPECT_TRUE(firstReturned.load());
  // The finished request's context was not canceled by the graceful shutdown.
  EXPECT_EQ(slowCtx.get_future().get(), base::ContextError::none);
}

TEST(HttpServer, ShutdownLimitClosesWhatIsLeft) {
  Latch entered;
  std::promise<base::ContextError> result;
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    entered.open();
    req.ctx.waitFor(std::chrono::seconds(kSocketTimeoutSeconds));
    result.set_value(req.ctx.error());
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/forever")));
  ASSERT_TRUE(entered.wait());
  // The handler ignores the shutdown, so after 100 ms its context is canceled and its connection
  // closed.
  srv.stop(100ms);  // returns once the limit has passed
  EXPECT_EQ(result.get_future().get(), base::ContextError::canceled);
  EXPECT_TRUE(c.closedByServer());
}

TEST(HttpServer, HandlersRunOnABoundedPool) {
  ServerOptions opts;
  // Six clients send at once, but at most two handlers may run at the same time.
  opts.maxWorkers = 2;
  opts.ioThreads = 2;
  std::mutex mu;
  int running = 0, peak = 0;
  TestServer srv(opts, [&](ResponseWriter& w, Request& req) {
    {
      std::lock_guard lk(mu);
      peak = std::max(peak, ++running);
    }
    // The sleep makes handlers overlap, so a pool larger than the limit would show in `peak`.
    std::this_thread::sleep_for(50ms);
    {
      std::lock_guard lk(mu);
      --running;
    }
    w.write("done");
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<Client>(srv.port()));
    ASSERT_TRUE(clients.back()->send(get("/")));
  }
  for (auto& c : clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
  }
  std::lock_guard lk(mu);
  EXPECT_LE(peak, 2);
  EXPECT_GE(peak, 1);
}

// A handler may hand the end of its answer to someone else (the operations log ends an answer once
// its record is stored): nothing is sent before the end is called, and the connection then goes on.
TEST(HttpServer, DeferredEndHoldsTheAnswerUntilCalled) {
  std::promise<std::function<void()>> ender;
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    w.header().set("Content-Type", "text/plain");
    w.write("held:" + req.path);
    // `deferEnd` returns a callable that ends the answer. Only "/held" takes it; "/next" ends
    // normally on return.
    if (req.path == "/held") ender.set_value(w.deferEnd());
  });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/held")));
  auto end = ender.get_future().get();
  ASSERT_TRUE(end);
  // Nothing reaches the client for 300 ms while the end is held.
  EXPECT_TRUE(c.quietFor(300ms));
  // The end is called from a thread other than the handler's.
  std::thread([end] { end(); }).join();
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held:/held");
  ASSERT_TRUE(c.send(get("/next")));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "held:/next");
}

// Requests chosen by handleInline run on the I/O thread: no handler thread is involved, a flush
// does not wait for itself, and the other requests still go to the pool.
TEST(HttpServer, InlineRequestsRunOnTheIOThread) {
  ServerOptions opts;
  opts.handleInline = [](const Request& r) { return r.path == "/inline"; };
  std::mutex mu;
  std::map<std::string, std::string> threadName;
  TestServer srv(opts, [&](ResponseWriter& w, Request& req) {
    // The buffer has room for a thread name with its terminating NUL.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lk(mu);
      threadName[req.path] = name;
    }
    w.header().set("Content-Type", "text/plain");
    // Two 100000-byte parts with a flush between them, both for the inline and the pooled request.
    w.write(std::string(100000, 'a'));
    w.flush();
    w.write(std::string(100000, 'b'));
  });
  Client c(srv.port());
  for (const char* path : {"/inline", "/pool"}) {
    ASSERT_TRUE(c.send(get(path)));
    auto r = c.read();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, std::string(100000, 'a') + std::string(100000, 'b')) << path;
  }
  std::lock_guard lk(mu);
  // Pool threads are named "http-worker"; the inline request must run elsewhere.
  EXPECT_NE(threadName["/inline"], "http-worker");
  EXPECT_EQ(threadName["/pool"], "http-worker");
}

// A body borrowed from its owner (a cached file) reaches the client like a written one, also when
// other bytes come before or after it or the answer is streamed.
TEST(HttpServer, SharedBodiesMixWithWrittenOnes) {
  // The shared owner keeps the string alive while the server holds a view into it. `substr(2, 5)`
  // gives "23456".
  auto owned = std::make_shared<const std::string>("0123456789");
  TestServer srv({}, [&](ResponseWriter& w, Request& req) {
    w.header().set("Content-Type", "text/plain");
    std::string_view part = std::string_view(*owned).substr(2, 5);
    if (req.path == "/shared") {
      w.writeShared(owned, part);
    } else if (req.path == "/shared-then-write") {
      w.writeShared(owned, part);
      w.write("!");
    } else if (req.path == "/write-then-shared") {
      w.write("!");
      w.writeShared(owned, part);
    } else if (req.path == "/shared-flush") {
      w.writeShared(owned, part);
      w.flush();
      w.writeShared(owned, part);
    }
  });
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {{"/shared", "23456"},
               {"/shared-then-write", "23456!"},
               {"/write-then-shared", "!23456"},
               {"/shared-flush", "2345623456"}};
  Client c(srv.port());
  for (const auto& tc : cases) {
    ASSERT_TRUE(c.send(get(tc.path)));
    auto r = c.read();
    ASSERT_TRUE(r) << tc.path;
    EXPECT_EQ(r->body, tc.body) << tc.path;
  }
}

TEST(HttpServer, HandlerExceptionClosesTheConnection) {
  // A throwing handler sends nothing: `closedByServer` fails if any bytes arrive.
  TestServer srv({}, [&](ResponseWriter& w, Request&) { throw std::runtime_error("boom"); });
  Client c(srv.port());
  ASSERT_TRUE(c.send(get("/")));
  EXPECT_TRUE(c.closedByServer());
}

TEST(HttpServer, ListenErrors) {
  TestServer first({}, textHandler("ok"));
  ServerOptions opts;
  opts.listen = "127.0.0.1:" + std::to_string(first.port());
  // Binding the port the first server already holds fails, and the error text includes the bind
  // error.
  net::HttpServer second(opts, textHandler("no"));
  auto st = second.listen();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("bind: Address already in use"), std::string::npos) << st.error();

  opts.listen = "127.0.0.1";
  net::HttpServer noPort(opts, textHandler("no"));
  auto st2 = noPort.listen();
  ASSERT_FALSE(st2.ok());
  EXPECT_NE(st2.error().find("missing port"), std::string::npos) << st2.error();

  // `serve` without a prior `listen` reports an error.
  net::HttpServer notListening(ServerOptions{}, textHandler("no"));
  EXPECT_FALSE(notListening.serve().ok());
}

TEST(HttpServer, ServesIPv6) {
  ServerOptions opts;
  opts.listen = "[::1]:0";
  // A separate server on port 0 checks whether an IPv6 loopback exists before the real one is
  // started.
  net::HttpServer probe(opts, textHandler("v6"));
  if (!probe.listen().ok()) GTEST_SKIP() << "no IPv6 loopback here";
  std::string remote;
  std::mutex mu;
  TestServer srv(opts, [&](ResponseWriter& w, Request& req) {
    std::lock_guard lk(mu);
    remote = req.remoteAddr;
    w.write("v6");
  });
  // The address and the remote address both use the bracketed "[::1]:port" form.
  EXPECT_EQ(srv.server().address().rfind("[::1]:", 0), 0u) << srv.server().address();
  Client c(srv.port(), AF_INET6);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send(get("/")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "v6");
  std::lock_guard lk(mu);
  EXPECT_EQ(remote.rfind("[::1]:", 0), 0u) << remote;
}

}  // namespace
