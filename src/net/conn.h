// One client connection of the HTTP server: reading and parsing requests, the timeouts, handing
// each request to a worker, writing the answers in order, lingering before the close. Internal to
// net.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "base/context.h"
#include "net/http.h"
#include "net/http_wire.h"
#include "net/server_core.h"

namespace net {

constexpr TimePoint kNever = TimePoint::max();

// One request on its way through a handler.
struct Exchange {
  Request req;
  int version = 11;
  bool keepAlive = true;
  base::Context::CancelFunc cancel;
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

  ~Conn();

  void setRegistration(std::list<std::weak_ptr<Conn>>::iterator it);

  const Strand& strand() const { return strand_; }
  ServerCore& server() { return srv_; }
  bool broken() const { return broken_.load(std::memory_order_acquire); }

  void start();

  // Shutdown: a connection that waits for its next request is closed now; the others close after
  // their current answer.
  void onShutdown();
  void close();

  // Called from a worker thread.
  void postWrite(WriteItem item);
  void postClose();

  // Worker thread: runs the handler for one exchange.
  void runHandler(const std::shared_ptr<Exchange>& ex, bool onIOThread);

 private:
  enum class Phase { idle, header, body, handling, linger, closed };

  void cancelRequest();
  void failQueuedWrites();

  // While a request is parsed, input is read straight into buf_. While a handler runs or the
  // connection lingers, buf_ may be consumed (or reset) before the read completes, so those reads
  // land in scratch_ and are appended afterwards.
  void doRead();
  void onRead(error_code ec, std::size_t n, bool scratch);
  void beginRequest();
  void parse();
  bool checkHeader();
  void reject(int status);
  void dispatch(bool tooLarge);
  void queueWrite(WriteItem item);
  void startWrite();
  void onWrite(error_code ec);
  void afterResponse(bool closeAfter);
  void startLinger();

  // One timer serves every deadline: it is armed for the earliest one and re-armed lazily, so a
  // deadline that moves later costs nothing until the timer fires.
  void updateTimer();
  void onTimer();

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

}  // namespace net
