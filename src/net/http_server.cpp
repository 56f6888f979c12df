#include "net/http_server.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "base/util.h"
#include "net/content_type.h"
#include "net/worker_pool.h"

namespace net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr TimePoint kNever = TimePoint::max();
// After the last answer on a connection that closes, unread input is drained this long so that
// the close does not turn into a reset that destroys the answer in flight.
constexpr std::chrono::milliseconds kLingerTime{500};
// Input that arrives while a handler runs (pipelined requests) is kept up to this size; past it
// the connection is no longer read until the answer has been written.
constexpr std::size_t kPipelineCap = 64 * 1024;
constexpr std::size_t kReadSize = 4096;
constexpr std::size_t kBodyReadSize = 16384;
// In a streamed answer, buffered output is sent once it reaches this size.
constexpr std::size_t kStreamBuffer = 64 * 1024;

// ---------------------------------------------------------------------------------------------
// Request parsing straight into a net::Request.

class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version = 11;
  int hostFields = 0;
  bool expectContinue = false;
  // Transfer codings other than a lone "chunked" leave the body length unknown.
  bool unsupportedCoding = false;
  int codingFields = 0;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value, error_code&) override {
    if (f == bhttp::field::host) {
      ++hostFields;
      req_.host.assign(value.data(), value.size());
    } else if (f == bhttp::field::transfer_encoding) {
      ++codingFields;
      if (codingFields > 1 || !base::equalFoldASCII(base::trimSpace(std::string_view(value.data(), value.size())), "chunked")) {
        unsupportedCoding = true;
      }
    } else if (f == bhttp::field::expect && base::equalFoldASCII(std::string_view(value.data(), value.size()), "100-continue")) {
      expectContinue = true;
    }
    req_.headers.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The parser has already refused a declared length above the body limit.
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view data, error_code&) override {
    req_.body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view data, error_code&) override {
    req_.body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& req_;
};

// Splits the request-target into path, raw path, query and (absolute form) host.
bool splitTarget(Request& req) {
  std::string_view t = req.target;
  if (t == "*") {
    req.rawPath = req.path = "*";
    return true;
  }
  if (t.empty()) return false;
  if (t.front() != '/') {
    std::string_view scheme;
    if (t.size() > 7 && base::equalFoldASCII(t.substr(0, 7), "http://")) {
      scheme = t.substr(0, 7);
    } else if (t.size() > 8 && base::equalFoldASCII(t.substr(0, 8), "https://")) {
      scheme = t.substr(0, 8);
    } else if (req.method == "CONNECT") {
      req.host = req.target;
      return true;
    } else {
      return false;
    }
    t.remove_prefix(scheme.size());
    auto end = t.find_first_of("/?");
    std::string_view authority = t.substr(0, end);
    if (!authority.empty()) req.host = std::string(authority);
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
  }
  auto q = t.find('?');
  if (q != std::string_view::npos) {
    req.rawQuery = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  req.rawPath = t.empty() ? "/" : std::string(t);
  return percentDecode(req.rawPath, req.path);
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

void setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// The Date header for the current second, formatted once per second and thread.
const std::string& currentDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    cachedSecond = now;
    cached = httpDate(now);
  }
  return cached;
}

std::string statusLine(int status) {
  std::string line = "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) {
    line += "status code " + std::to_string(status);
  } else {
    auto reason = bhttp::obsolete_reason(s);
    line.append(reason.data(), reason.size());
  }
  line += "\r\n";
  return line;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool hasCloseToken(std::string_view value) {
  for (const auto& part : base::split(value, ',')) {
    if (base::equalFoldASCII(base::trimSpace(part), "close")) return true;
  }
  return false;
}

// A canned answer for requests that never reach a handler; the connection closes after it.
std::string cannedResponse(int status) {
  std::string text = statusLine(status);
  std::string body = text.substr(9, text.size() - 11);  // "431 Request Header Fields Too Large"
  text += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: ";
  text += std::to_string(body.size());
  text += "\r\n\r\n";
  text += body;
  return text;
}

struct Exchange {
  Request req;
  int version = 11;
  bool keepAlive = true;
  base::Context::CancelFunc cancel;
};

// ---------------------------------------------------------------------------------------------

class Conn;

struct ServerCore {
  ServerCore(ServerOptions o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        ioc(static_cast<int>(std::max(1u, opts.ioThreads))),
        ctl(asio::make_strand(ioc)),
        acceptor(ctl),
        acceptRetry(ctl),
        shutdownTimer(ctl),
        guard(ioc.get_executor()),
        pool(opts.maxWorkers, opts.workerStackBytes) {}
  ~ServerCore();

  void doAccept();
  void onAccept(error_code ec, asio::basic_stream_socket<tcp, Strand> sock, Strand strand);
  void beginShutdown(std::chrono::milliseconds limit);
  void finish();
  std::vector<std::shared_ptr<Conn>> snapshot();
  std::list<std::weak_ptr<Conn>>::iterator registerConn(const std::shared_ptr<Conn>& c);
  void unregisterConn(std::list<std::weak_ptr<Conn>>::iterator it);
  bool shuttingDown() const { return shuttingDownFlag.load(std::memory_order_acquire); }

  const ServerOptions opts;
  const Handler handler;

  // Open connections; declared before the I/O context because connections destroyed with it
  // remove themselves from here.
  std::mutex regMu;
  std::list<std::weak_ptr<Conn>> conns;
  bool destroying = false;

  asio::io_context ioc;
  Strand ctl;  // acceptor, shutdown timer and the end of serving
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  asio::steady_timer shutdownTimer;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::chrono::milliseconds acceptDelay{0};
  std::string boundAddress;
  bool listening = false;
  bool finished = false;
  std::atomic<bool> shutdownCalled{false};
  std::atomic<bool> shuttingDownFlag{false};
  std::atomic<bool> stopped{false};

  // serve() running / returned, for the callers of shutdown() that wait for the end.
  std::mutex serveMu;
  std::condition_variable serveCv;
  bool serving = false;
  bool serveEnded = false;

  WorkerPool pool;  // last: stopped (threads joined) before anything above goes away
};

// One client connection. Everything but the fields marked otherwise runs on the connection's
// strand; the handler runs on a worker thread and talks to the connection by posting to it.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Socket = asio::basic_stream_socket<tcp, Strand>;
  using Timer = asio::basic_waitable_timer<SteadyClock, asio::wait_traits<SteadyClock>, Strand>;

  struct WriteItem {
    std::string head;
    std::string body;
    std::shared_ptr<const std::string> keep;  // owns `shared`, sent after `body`
    std::string_view shared;
    std::function<void(bool)> done;  // for flushes: told whether the bytes went out
    bool final = false;
    bool closeAfter = false;
  };

  Conn(ServerCore& srv, Strand strand, Socket sock)
      : srv_(srv), strand_(std::move(strand)), sock_(std::move(sock)), timer_(strand_) {}

  ~Conn() {
    if (registered_) srv_.unregisterConn(regIt_);
  }

  void setRegistration(std::list<std::weak_ptr<Conn>>::iterator it) {
    regIt_ = it;
    registered_ = true;
  }

  const Strand& strand() const { return strand_; }
  ServerCore& server() { return srv_; }
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  void start() {
    error_code ec;
    auto ep = sock_.remote_endpoint(ec);
    if (ec || srv_.shuttingDown()) {
      close();
      return;
    }
    remoteAddr_ = formatEndpoint(ep);
    phase_ = Phase::idle;
    // The first request must begin within the header timeout; later ones within the idle timeout.
    idleDl_ = SteadyClock::now() + srv_.opts.readHeaderTimeout;
    doRead();
    updateTimer();
  }

  // Shutdown: a connection that waits for its next request is closed now; the others close after
  // their current answer.
  void onShutdown() {
    if (phase_ == Phase::idle && !writing_ && writes_.empty()) close();
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    broken_.store(true, std::memory_order_release);
    error_code ec;
    sock_.close(ec);
    timer_.cancel();
    cancelRequest();
    if (!writing_) failQueuedWrites();
  }

  // Called from a worker thread.
  void postWrite(WriteItem item) {
    asio::post(strand_, [self = shared_from_this(), item = std::move(item)]() mutable {
      self->queueWrite(std::move(item));
    });
  }

  void postClose() {
    asio::post(strand_, [self = shared_from_this()] { self->close(); });
  }

  // Worker thread: runs the handler for one exchange.
  void runHandler(const std::shared_ptr<Exchange>& ex, bool onIOThread);

 private:
  enum class Phase { idle, header, body, handling, linger, closed };

  void cancelRequest() {
    if (cancel_) {
      auto c = std::move(cancel_);
      cancel_ = nullptr;
      c();
    }
  }

  void failQueuedWrites() {
    while (!writes_.empty()) {
      auto done = std::move(writes_.front().done);
      writes_.pop_front();
      if (done) done(false);
    }
  }

  // While a request is parsed, input is read straight into buf_. While a handler runs or the
  // connection lingers, buf_ may be consumed (or reset) before the read completes, so those reads
  // land in scratch_ and are appended afterwards.
  void doRead() {
    if (reading_ || phase_ == Phase::closed) return;
    reading_ = true;
    if (phase_ == Phase::handling || phase_ == Phase::linger) {
      sock_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](error_code ec, std::size_t got) {
        self->onRead(ec, got, true);
      });
      return;
    }
    std::size_t n = phase_ == Phase::body ? kBodyReadSize : kReadSize;
    sock_.async_read_some(buf_.prepare(n), [self = shared_from_this()](error_code ec, std::size_t got) {
      self->onRead(ec, got, false);
    });
  }

  void onRead(error_code ec, std::size_t n, bool scratch) {
    reading_ = false;
    if (phase_ == Phase::closed) return;
    if (ec) {
      if (phase_ == Phase::handling) {
        // The client went away (or shut down its side) while its request is handled.
        peerGone_ = true;
        if (ec != asio::error::eof) broken_.store(true, std::memory_order_release);
        cancelRequest();
        return;
      }
      close();
      return;
    }
    if (!scratch) {
      buf_.commit(n);
    } else if (phase_ != Phase::linger && !(phase_ == Phase::handling && discardInput_)) {
      auto dst = buf_.prepare(n);
      std::memcpy(dst.data(), scratch_.data(), n);
      buf_.commit(n);
    }
    switch (phase_) {
      case Phase::idle:
      case Phase::header:
      case Phase::body:
        parse();
        return;
      case Phase::handling:
        if (buf_.size() < kPipelineCap) doRead();
        return;
      case Phase::linger:
        doRead();
        return;
      case Phase::closed:
        return;
    }
  }

  void beginRequest() {
    phase_ = Phase::header;
    parser_.emplace(req_);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.maxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(srv_.opts.maxBodyBytes);
    parser_->eager(false);  // stop after the header so that its size can be counted exactly
    headerBytes_ = 0;
    auto now = SteadyClock::now();
    idleDl_ = kNever;
    headerDl_ = now + srv_.opts.readHeaderTimeout;
    readDl_ = now + srv_.opts.readTimeout;
    updateTimer();
  }

  void parse() {
    for (;;) {
      if (phase_ == Phase::idle) {
        if (buf_.size() == 0) break;
        beginRequest();
      }
      if (buf_.size() == 0) break;
      error_code ec;
      std::size_t n = parser_->put(buf_.data(), ec);
      buf_.consume(n);
      bool inHeader = phase_ == Phase::header;
      if (inHeader) headerBytes_ += n;
      if (ec == bhttp::error::need_more) {
        if (inHeader && headerBytes_ + buf_.size() >= srv_.opts.maxHeaderBytes) {
          reject(431);
          return;
        }
        break;
      }
      if (ec == bhttp::error::header_limit) {
        reject(431);
        return;
      }
      if (ec == bhttp::error::body_limit) {
        if (inHeader && headerBytes_ > srv_.opts.maxHeaderBytes) {
          reject(431);
          return;
        }
        if (!checkHeader()) return;
        // The body is not kept: the handler answers, then the connection closes.
        discardInput_ = true;
        buf_.consume(buf_.size());
        dispatch(true);
        return;
      }
      if (ec) {
        reject(400);
        return;
      }
      if (inHeader && parser_->is_header_done()) {
        if (headerBytes_ > srv_.opts.maxHeaderBytes) {
          reject(431);
          return;
        }
        if (!checkHeader()) return;
        headerDl_ = kNever;
        phase_ = Phase::body;
        parser_->eager(true);
        // "100 Continue" only for a client that really waits: none of its body has arrived yet.
        if (!parser_->is_done() && parser_->expectContinue && parser_->version >= 11 && buf_.size() == 0) {
          queueWrite(WriteItem{"HTTP/1.1 100 Continue\r\n\r\n", {}, nullptr, {}, nullptr, false, false});
        }
      }
      if (parser_->is_done()) {
        dispatch(false);
        return;
      }
      if (n == 0) break;
    }
    doRead();
  }

  bool checkHeader() {
    if (parser_->version != 10 && parser_->version != 11) {
      reject(505);
      return false;
    }
    if (parser_->hostFields > 1 || (parser_->version == 11 && parser_->hostFields == 0)) {
      reject(400);
      return false;
    }
    if (parser_->unsupportedCoding) {
      reject(501);
      return false;
    }
    return true;
  }

  void reject(int status) {
    phase_ = Phase::handling;
    parser_.reset();
    req_ = Request{};
    discardInput_ = true;
    buf_.consume(buf_.size());
    headerDl_ = readDl_ = kNever;
    writeDl_ = SteadyClock::now() + srv_.opts.writeTimeout;
    queueWrite(WriteItem{cannedResponse(status), {}, nullptr, {}, nullptr, true, true});
    doRead();
    updateTimer();
  }

  void dispatch(bool tooLarge) {
    auto ex = std::make_shared<Exchange>();
    ex->version = parser_->version;
    // An HTTP/1.0 message with Transfer-Encoding has faulty framing: it is answered, then the
    // connection closes, so nothing after it is read as a request of its own.
    ex->keepAlive = !tooLarge && parser_->keep_alive() && !(parser_->version == 10 && parser_->codingFields > 0);
    parser_.reset();
    ex->req = std::move(req_);
    req_ = Request{};
    if (!splitTarget(ex->req)) {
      reject(400);
      return;
    }
    if (tooLarge) {
      ex->req.bodyTooLarge = true;
      ex->req.body.clear();
      ex->req.body.shrink_to_fit();
    }
    ex->req.remoteAddr = remoteAddr_;
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    ex->req.ctx = std::move(ctx);
    ex->cancel = cancel;
    cancel_ = std::move(cancel);

    phase_ = Phase::handling;
    headerDl_ = kNever;
    writeDl_ = SteadyClock::now() + srv_.opts.writeTimeout;
    // Keep reading: end of input or a reset while the handler runs ends the request's context.
    if (buf_.size() < kPipelineCap) doRead();
    updateTimer();
    if (srv_.opts.handleInline && srv_.opts.handleInline(ex->req)) {
      runHandler(ex, true);
      return;
    }
    srv_.pool.submit([self = shared_from_this(), ex] { self->runHandler(ex, false); });
  }

  void queueWrite(WriteItem item) {
    if (phase_ == Phase::closed) {
      if (item.done) item.done(false);
      return;
    }
    writes_.push_back(std::move(item));
    if (!writing_) startWrite();
  }

  void startWrite() {
    writing_ = true;
    auto& item = writes_.front();
    std::array<asio::const_buffer, 3> bufs{asio::buffer(item.head), asio::buffer(item.body),
                                           asio::buffer(item.shared.data(), item.shared.size())};
    asio::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    writing_ = false;
    WriteItem item = std::move(writes_.front());
    writes_.pop_front();
    if (ec || phase_ == Phase::closed) {
      broken_.store(true, std::memory_order_release);
      if (item.done) item.done(false);
      close();
      failQueuedWrites();
      return;
    }
    if (item.done) item.done(true);
    if (item.final) {
      afterResponse(item.closeAfter);
      return;
    }
    if (!writes_.empty()) startWrite();
  }

  void afterResponse(bool closeAfter) {
    cancel_ = nullptr;
    readDl_ = writeDl_ = kNever;
    if (closeAfter || peerGone_ || discardInput_ || srv_.shuttingDown()) {
      startLinger();
      return;
    }
    phase_ = Phase::idle;
    if (buf_.size() > 0) {
      parse();
      return;
    }
    if (buf_.capacity() > 4 * kReadSize && !reading_) buf_.shrink_to_fit();
    idleDl_ = SteadyClock::now() + srv_.opts.idleTimeout;
    doRead();
    updateTimer();
  }

  void startLinger() {
    phase_ = Phase::linger;
    error_code ec;
    sock_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    buf_.consume(buf_.size());
    idleDl_ = headerDl_ = readDl_ = writeDl_ = kNever;
    lingerDl_ = SteadyClock::now() + kLingerTime;
    doRead();
    updateTimer();
  }

  // One timer serves every deadline: it is armed for the earliest one and re-armed lazily, so a
  // deadline that moves later costs nothing until the timer fires.
  void updateTimer() {
    if (phase_ == Phase::closed) return;
    TimePoint dl = std::min({idleDl_, headerDl_, readDl_, writeDl_, lingerDl_});
    if (dl == kNever || dl >= armed_) return;
    armed_ = dl;
    timer_.expires_at(dl);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->onTimer();
    });
  }

  void onTimer() {
    armed_ = kNever;
    if (phase_ == Phase::closed) return;
    auto now = SteadyClock::now();
    if (idleDl_ <= now || headerDl_ <= now || writeDl_ <= now || lingerDl_ <= now) {
      close();
      return;
    }
    if (readDl_ <= now) {
      readDl_ = kNever;
      if (phase_ != Phase::handling) {
        close();
        return;
      }
      // The request has used up its read time: its context ends, its answer may still be written.
      cancelRequest();
    }
    updateTimer();
  }

  ServerCore& srv_;
  Strand strand_;
  Socket sock_;
  Timer timer_;
  beast::flat_buffer buf_;
  std::array<char, 1024> scratch_;
  Phase phase_ = Phase::idle;
  bool reading_ = false;
  bool writing_ = false;
  bool peerGone_ = false;
  bool discardInput_ = false;
  std::optional<RequestParser> parser_;
  Request req_;
  std::size_t headerBytes_ = 0;
  TimePoint idleDl_ = kNever, headerDl_ = kNever, readDl_ = kNever, writeDl_ = kNever, lingerDl_ = kNever;
  TimePoint armed_ = kNever;
  std::deque<WriteItem> writes_;
  base::Context::CancelFunc cancel_;
  std::string remoteAddr_;
  std::atomic<bool> broken_{false};  // read from worker threads
  std::list<std::weak_ptr<Conn>>::iterator regIt_;
  bool registered_ = false;
};

// The writer a handler sees: it buffers the answer and hands it to the connection when the
// handler returns, or piece by piece when the handler flushes.
class ServerResponse final : public ResponseWriter, public std::enable_shared_from_this<ServerResponse> {
 public:
  ServerResponse(std::shared_ptr<Conn> conn, std::shared_ptr<Exchange> ex, bool onIOThread)
      : conn_(std::move(conn)),
        srv_(conn_->server()),
        exOwner_(std::move(ex)),
        ex_(*exOwner_),
        isHead_(ex_.req.method == "HEAD"),
        onIOThread_(onIOThread) {}

  Headers& header() override { return headers_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    // Informational codes are not sent as a final answer; invalid ones become 500.
    if (status >= 100 && status < 200) return;
    status_ = (status < 100 || status > 999) ? 500 : status;
    freeze();
  }

  bool write(std::string_view data) override {
    freeze();
    materializeShared();
    if (!bodyAllowed_) return !conn_->broken();
    if (isHead_) {
      headBodyBytes_ += data.size();
      return !conn_->broken();
    }
    if (mode_ == Mode::identity) {
      // A streamed answer with a declared length never sends more than it declared.
      std::uint64_t room = declared_ > streamed_ + body_.size() ? declared_ - streamed_ - body_.size() : 0;
      if (data.size() > room) data = data.substr(0, static_cast<std::size_t>(room));
    }
    body_.append(data);
    if (streaming_ && body_.size() >= kStreamBuffer) return flush();
    return !conn_->broken();
  }

  // The whole body of a plain answer may be borrowed from its owner; anything else is copied.
  bool writeShared(std::shared_ptr<const std::string> owner, std::string_view data) override {
    freeze();
    if (!owner || streaming_ || isHead_ || !bodyAllowed_ || !body_.empty() || shared_) return write(data);
    shared_ = std::move(owner);
    sharedView_ = data;
    return !conn_->broken();
  }

  bool flush() override {
    freeze();
    materializeShared();
    std::string head;
    if (!streaming_) {
      streaming_ = true;
      head = std::move(head_);
      if (!bodyAllowed_) {
        mode_ = Mode::none;
      } else if (isHead_) {
        mode_ = Mode::none;
        if (!declaredText_.empty()) head += "Content-Length: " + declaredText_ + "\r\n";
      } else {
        if (!hasType_ && !body_.empty()) head += "Content-Type: " + detectContentType(body_) + "\r\n";
        if (!declaredText_.empty()) {
          mode_ = Mode::identity;
          head += "Content-Length: " + declaredText_ + "\r\n";
        } else if (ex_.version >= 11) {
          mode_ = Mode::chunked;
          head += "Transfer-Encoding: chunked\r\n";
        } else {
          mode_ = Mode::closeDelimited;
          closeAfter_ = true;
        }
      }
      finishHead(head);
    } else if (body_.empty()) {
      return !conn_->broken();
    }
    std::string body = frame(std::move(body_));
    body_.clear();
    return sendAndWait(std::move(head), std::move(body));
  }

  std::function<void()> deferEnd() override {
    if (deferred_) return {};
    deferred_ = true;
    return [self = shared_from_this()] { self->finish(); };
  }
  bool deferred() const { return deferred_; }

  // After the handler has returned (or when a deferred end is called): the last part of the answer.
  void finish() {
    if (finished_.exchange(true)) return;
    freeze();
    Conn::WriteItem item;
    item.final = true;
    if (!streaming_) {
      std::string head = std::move(head_);
      if (bodyAllowed_) {
        if (isHead_) {
          if (!declaredText_.empty()) {
            head += "Content-Length: " + declaredText_ + "\r\n";
          } else if (headBodyBytes_ > 0) {
            head += "Content-Length: " + std::to_string(headBodyBytes_) + "\r\n";
          }
        } else {
          std::string_view body = shared_ ? sharedView_ : std::string_view(body_);
          if (!hasType_ && !body.empty()) head += "Content-Type: " + detectContentType(body) + "\r\n";
          head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
          if (shared_) {
            item.keep = std::move(shared_);
            item.shared = sharedView_;
          } else {
            item.body = std::move(body_);
          }
        }
      }
      finishHead(head);
      item.head = std::move(head);
    } else {
      item.body = frame(std::move(body_));
      if (mode_ == Mode::chunked) item.body += "0\r\n\r\n";
      if (mode_ == Mode::identity && streamed_ != declared_) closeAfter_ = true;  // the client saw a short body
    }
    item.closeAfter = closeAfter_;
    conn_->postWrite(std::move(item));
  }

 private:
  enum class Mode { none, identity, chunked, closeDelimited };

  // Fixes the status and the handler's header fields; later changes to the fields do not count.
  void freeze() {
    if (frozen_) return;
    frozen_ = true;
    if (status_ == 0) status_ = 200;
    bodyAllowed_ = !(status_ == 204 || status_ == 304);
    closeAfter_ = !ex_.keepAlive || ex_.req.bodyTooLarge || srv_.shuttingDown();
    head_.reserve(256);
    head_ = statusLine(status_);
    for (const auto& [name, value] : headers_.fields()) {
      if (!validFieldName(name)) continue;
      if (base::equalFoldASCII(name, "Content-Length")) {
        std::string v = base::trimSpace(value);
        if (!v.empty() && v.size() <= 19 && v.find_first_not_of("0123456789") == std::string::npos) {
          declaredText_ = v;
          declared_ = std::stoull(v);
        }
        continue;
      }
      if (base::equalFoldASCII(name, "Transfer-Encoding")) continue;
      if (base::equalFoldASCII(name, "Connection")) {
        if (hasCloseToken(value)) closeAfter_ = true;
        continue;
      }
      if (base::equalFoldASCII(name, "Date")) hasDate_ = true;
      if (base::equalFoldASCII(name, "Content-Type")) {
        hasType_ = true;
        if (status_ == 304) continue;
      }
      head_ += name;
      head_ += ": ";
      std::size_t at = head_.size();
      head_ += value;
      // A line break in a value would end the field early: it becomes a space.
      for (std::size_t i = head_.find_first_of("\r\n", at); i != std::string::npos; i = head_.find_first_of("\r\n", i + 1)) {
        head_[i] = ' ';
      }
      head_ += "\r\n";
    }
    if (!bodyAllowed_) declaredText_.clear();
  }

  // Turns a borrowed body into an ordinary one, before more bytes follow it.
  void materializeShared() {
    if (!shared_) return;
    body_.assign(sharedView_);
    shared_.reset();
    sharedView_ = {};
  }

  void finishHead(std::string& head) {
    if (!hasDate_) {
      head += "Date: ";
      head += currentDate();
      head += "\r\n";
    }
    if (closeAfter_) {
      head += "Connection: close\r\n";
    } else if (ex_.version == 10) {
      head += "Connection: keep-alive\r\n";
    }
    head += "\r\n";
  }

  std::string frame(std::string data) {
    if (mode_ == Mode::none) return {};
    streamed_ += data.size();
    if (mode_ != Mode::chunked || data.empty()) return data;
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out;
    out.reserve(data.size() + static_cast<std::size_t>(n) + 2);
    out.append(size, static_cast<std::size_t>(n));
    out += data;
    out += "\r\n";
    return out;
  }

  bool sendAndWait(std::string head, std::string body) {
    if (onIOThread_) {
      // Waiting here would wait for this very thread: the bytes are queued behind earlier ones.
      Conn::WriteItem item;
      item.head = std::move(head);
      item.body = std::move(body);
      conn_->postWrite(std::move(item));
      return !conn_->broken();
    }
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      bool ok = false;
    };
    auto wait = std::make_shared<Wait>();
    Conn::WriteItem item;
    item.head = std::move(head);
    item.body = std::move(body);
    item.done = [wait](bool ok) {
      {
        std::lock_guard lk(wait->mu);
        wait->done = true;
        wait->ok = ok;
      }
      wait->cv.notify_all();
    };
    conn_->postWrite(std::move(item));
    std::unique_lock lk(wait->mu);
    while (!wait->done) {
      // The I/O threads may have stopped for good (forced end of a shutdown).
      if (wait->cv.wait_for(lk, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          srv_.stopped.load(std::memory_order_acquire)) {
        return false;
      }
    }
    return wait->ok;
  }

  std::shared_ptr<Conn> conn_;
  ServerCore& srv_;
  std::shared_ptr<Exchange> exOwner_;
  Exchange& ex_;
  const bool isHead_;
  const bool onIOThread_;
  bool deferred_ = false;
  std::atomic<bool> finished_{false};
  Headers headers_;
  int status_ = 0;
  bool frozen_ = false;
  bool bodyAllowed_ = true;
  bool closeAfter_ = false;
  bool hasDate_ = false;
  bool hasType_ = false;
  bool streaming_ = false;
  Mode mode_ = Mode::none;
  std::string head_;
  std::string body_;
  std::shared_ptr<const std::string> shared_;
  std::string_view sharedView_;
  std::string declaredText_;
  std::uint64_t declared_ = 0;
  std::uint64_t streamed_ = 0;
  std::uint64_t headBodyBytes_ = 0;
};

void Conn::runHandler(const std::shared_ptr<Exchange>& ex, bool onIOThread) {
  auto resp = std::make_shared<ServerResponse>(shared_from_this(), ex, onIOThread);
  bool aborted = false;
  try {
    srv_.handler(*resp, ex->req);
  } catch (const std::exception& e) {
    base::logf("http: handler failed serving %s: %s", ex->req.remoteAddr.c_str(), e.what());
    aborted = true;
  } catch (...) {
    base::logf("http: handler failed serving %s", ex->req.remoteAddr.c_str());
    aborted = true;
  }
  // The request's context ends with its handler.
  ex->cancel();
  if (aborted) {
    postClose();
    return;
  }
  // A deferred answer ends when its owner says so.
  if (!resp->deferred()) resp->finish();
}

// ---------------------------------------------------------------------------------------------

ServerCore::~ServerCore() {
  {
    std::lock_guard lk(regMu);
    destroying = true;
  }
  stopped.store(true, std::memory_order_release);
  ioc.stop();
  // No I/O thread runs any more: end the contexts of requests still being handled so that their
  // handlers return, then wait for the handler threads.
  for (auto& c : snapshot()) c->close();
  pool.stop();
}

std::vector<std::shared_ptr<Conn>> ServerCore::snapshot() {
  std::vector<std::shared_ptr<Conn>> out;
  std::lock_guard lk(regMu);
  out.reserve(conns.size());
  for (auto& w : conns) {
    if (auto c = w.lock()) out.push_back(std::move(c));
  }
  return out;
}

std::list<std::weak_ptr<Conn>>::iterator ServerCore::registerConn(const std::shared_ptr<Conn>& c) {
  std::lock_guard lk(regMu);
  conns.push_front(c);
  return conns.begin();
}

void ServerCore::unregisterConn(std::list<std::weak_ptr<Conn>>::iterator it) {
  bool last;
  {
    std::lock_guard lk(regMu);
    conns.erase(it);
    last = conns.empty() && shuttingDown() && !destroying;
  }
  if (last) asio::post(ctl, [this] { finish(); });
}

void ServerCore::doAccept() {
  if (shuttingDown() || !acceptor.is_open()) return;
  Strand strand = asio::make_strand(ioc);
  acceptor.async_accept(strand, [this, strand](error_code ec, asio::basic_stream_socket<tcp, Strand> sock) {
    onAccept(ec, std::move(sock), strand);
  });
}

void ServerCore::onAccept(error_code ec, asio::basic_stream_socket<tcp, Strand> sock, Strand strand) {
  if (shuttingDown()) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    // Out of descriptors or a similar passing condition: try again after a growing pause.
    acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                           : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    base::logf("http: Accept error: %s; retrying in %lldms", ec.message().c_str(),
               static_cast<long long>(acceptDelay.count()));
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([this](error_code e) {
      if (!e) doAccept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  setCloseOnExec(sock.native_handle());
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Conn>(*this, strand, std::move(sock));
  conn->setRegistration(registerConn(conn));
  asio::post(strand, [conn] { conn->start(); });
  doAccept();
}

void ServerCore::beginShutdown(std::chrono::milliseconds limit) {
  error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(regMu);
    shuttingDownFlag.store(true, std::memory_order_release);
    for (auto& w : conns) {
      if (auto c = w.lock()) open.push_back(std::move(c));
    }
  }
  if (open.empty()) {
    finish();
    return;
  }
  for (auto& c : open) asio::post(c->strand(), [c] { c->onShutdown(); });
  open.clear();
  shutdownTimer.expires_after(limit);
  shutdownTimer.async_wait([this](error_code e) {
    if (e) return;
    // Time is up: close what is left; handlers still running see their context end.
    for (auto& c : snapshot()) asio::post(c->strand(), [c] { c->close(); });
    asio::post(ctl, [this] { finish(); });
  });
}

void ServerCore::finish() {
  if (finished) return;
  finished = true;
  shutdownTimer.cancel();
  stopped.store(true, std::memory_order_release);
  guard.reset();
  ioc.stop();
}

}  // namespace

struct HttpServer::Impl : ServerCore {
  using ServerCore::ServerCore;
};

// ---------------------------------------------------------------------------------------------

HttpServer::HttpServer(ServerOptions opts, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(opts), std::move(handler))) {}

HttpServer::~HttpServer() = default;

base::Status HttpServer::listen() {
  Impl& s = *impl_;
  const std::string& addr = s.opts.listen;
  auto fail = [&](const std::string& what) { return base::err("listen tcp " + addr + ": " + what); };
  if (s.listening) return base::err("http: already listening on " + s.boundAddress);

  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find("]:");
    if (close == std::string::npos) return fail("address " + addr + ": missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("address " + addr + ": missing port in address");
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return fail("address " + addr + ": too many colons in address");
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535) {
    return fail("address " + addr + ": invalid port");
  }
  auto portNum = static_cast<unsigned short>(std::stoul(port));

  tcp::endpoint ep;
  bool dualStack = false;
  error_code ec;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), portNum);
    dualStack = true;
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (!ec) {
      ep = tcp::endpoint(ip, portNum);
    } else {
      tcp::resolver resolver(s.ioc);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty()) return fail("lookup " + host + ": " + (ec ? ec.message() : "no such host"));
      ep = results.begin()->endpoint();
    }
  }

  s.acceptor.open(ep.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this host: all IPv4 addresses instead.
    ep = tcp::endpoint(asio::ip::address_v4::any(), portNum);
    dualStack = false;
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket: " + ec.message());
  setCloseOnExec(s.acceptor.native_handle());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.bind(ep, ec);
  if (!ec) {
    s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      s.acceptor.close(ignored);
      return fail("listen: " + ec.message());
    }
  } else {
    error_code ignored;
    s.acceptor.close(ignored);
    return fail("bind: " + ec.message());
  }
  auto local = s.acceptor.local_endpoint(ec);
  s.boundAddress = ec ? addr : formatEndpoint(local);
  s.listening = true;
  return base::Status::success();
}

std::string HttpServer::address() const { return impl_->boundAddress; }

base::Status HttpServer::serve() {
  Impl& s = *impl_;
  if (!s.listening) return base::err("http: server is not listening");
  asio::post(s.ctl, [&s] { s.doAccept(); });
  auto run = [&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        base::logf("http: I/O loop: %s", e.what());
      }
    }
  };
  {
    std::lock_guard lk(s.serveMu);
    s.serving = true;
  }
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < s.opts.ioThreads; ++i) extra.emplace_back(run);
  run();
  for (auto& t : extra) t.join();
  {
    std::lock_guard lk(s.serveMu);
    s.serveEnded = true;
  }
  s.serveCv.notify_all();
  return base::Status::success();
}

void HttpServer::shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  if (!s.shutdownCalled.exchange(true)) {
    asio::post(s.ctl, [&s, limit] { s.beginShutdown(limit); });
  }
  // Like a blocking drain: return once serving has ended. Without a running serve() there is
  // nothing to wait for; the shutdown then takes effect when serve() starts.
  std::unique_lock lk(s.serveMu);
  s.serveCv.wait(lk, [&s] { return s.serveEnded || !s.serving; });
}

}  // namespace net
