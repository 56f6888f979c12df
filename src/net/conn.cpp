#include "net/conn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "base/util.h"
#include "net/content_type.h"

namespace net {

namespace {

namespace bhttp = boost::beast::http;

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

}  // namespace

Conn::~Conn() {
  if (registered_) srv_.unregisterConn(regIt_);
}

void Conn::setRegistration(std::list<std::weak_ptr<Conn>>::iterator it) {
  regIt_ = it;
  registered_ = true;
}

void Conn::start() {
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

void Conn::onShutdown() {
  if (phase_ == Phase::idle && !writing_ && writes_.empty()) close();
}

void Conn::close() {
  if (phase_ == Phase::closed) return;
  phase_ = Phase::closed;
  broken_.store(true, std::memory_order_release);
  error_code ec;
  sock_.close(ec);
  timer_.cancel();
  cancelRequest();
  if (!writing_) failQueuedWrites();
}

void Conn::postWrite(WriteItem item) {
  asio::post(strand_,
             [self = shared_from_this(), item = std::move(item)]() mutable { self->queueWrite(std::move(item)); });
}

void Conn::postClose() {
  asio::post(strand_, [self = shared_from_this()] { self->close(); });
}

void Conn::cancelRequest() {
  if (cancel_) {
    auto c = std::move(cancel_);
    cancel_ = nullptr;
    c();
  }
}

void Conn::failQueuedWrites() {
  while (!writes_.empty()) {
    auto done = std::move(writes_.front().done);
    writes_.pop_front();
    if (done) done(false);
  }
}

void Conn::doRead() {
  if (reading_ || phase_ == Phase::closed) return;
  reading_ = true;
  if (phase_ == Phase::handling || phase_ == Phase::linger) {
    sock_.async_read_some(asio::buffer(scratch_),
                          [self = shared_from_this()](error_code ec, std::size_t got) { self->onRead(ec, got, true); });
    return;
  }
  std::size_t n = phase_ == Phase::body ? kBodyReadSize : kReadSize;
  sock_.async_read_some(buf_.prepare(n),
                        [self = shared_from_this()](error_code ec, std::size_t got) { self->onRead(ec, got, false); });
}

void Conn::onRead(error_code ec, std::size_t n, bool scratch) {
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

void Conn::beginRequest() {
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

void Conn::parse() {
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

bool Conn::checkHeader() {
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

void Conn::reject(int status) {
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

void Conn::dispatch(bool tooLarge) {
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

void Conn::queueWrite(WriteItem item) {
  if (phase_ == Phase::closed) {
    if (item.done) item.done(false);
    return;
  }
  writes_.push_back(std::move(item));
  if (!writing_) startWrite();
}

void Conn::startWrite() {
  writing_ = true;
  auto& item = writes_.front();
  std::array<asio::const_buffer, 3> bufs{asio::buffer(item.head), asio::buffer(item.body),
                                         asio::buffer(item.shared.data(), item.shared.size())};
  asio::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
}

void Conn::onWrite(error_code ec) {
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

void Conn::afterResponse(bool closeAfter) {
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

void Conn::startLinger() {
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

void Conn::updateTimer() {
  if (phase_ == Phase::closed) return;
  TimePoint dl = std::min({idleDl_, headerDl_, readDl_, writeDl_, lingerDl_});
  if (dl == kNever || dl >= armed_) return;
  armed_ = dl;
  timer_.expires_at(dl);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->onTimer();
  });
}

void Conn::onTimer() {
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

namespace {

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
      for (std::size_t i = head_.find_first_of("\r\n", at); i != std::string::npos;
           i = head_.find_first_of("\r\n", i + 1)) {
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

}  // namespace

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

}  // namespace net
