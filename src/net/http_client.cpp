#include "net/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/util.h"
#include "net/curl_api.h"

namespace net {

namespace {

using base::Clock;
using std::chrono::milliseconds;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// RFC 9110 token characters: what a method may consist of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

HttpError contextError(const base::Context& ctx) {
  if (ctx.error() == base::ContextError::deadline_exceeded) {
    return {HttpErrorKind::deadline, "context deadline exceeded"};
  }
  return {HttpErrorKind::canceled, "context canceled"};
}

// The parts of a URL the client needs, through curl's own parser so that they match what curl does.
struct UrlParts {
  std::string scheme;
  std::string host;  // without IPv6 brackets
  long port = 0;
};

std::optional<UrlParts> parseUrl(const CurlApi& c, const std::string& url) {
  CURLU* u = c.url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (c.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (c.url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        c.url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts p;
      p.scheme = base::toLowerASCII(scheme);
      p.host = host;
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
        p.host = p.host.substr(1, p.host.size() - 2);
      }
      p.port = std::strtol(port, nullptr, 10);
      out = std::move(p);
    }
    c.free(scheme);
    c.free(host);
    c.free(port);
  }
  c.url_cleanup(u);
  return out;
}

bool isIPLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  std::string h = host.substr(0, host.find('%'));  // a zone does not make it a name
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

std::string sockaddrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Resolves `host` with the system resolver without letting the caller wait past `deadline` or the
// end of `ctx`: the lookup runs on a thread of its own, which finishes by itself if abandoned.
struct LookupOutcome {
  std::vector<std::string> addresses;
  std::optional<HttpError> error;
};

LookupOutcome lookupHost(const base::Context& ctx, const std::string& host,
                         std::optional<Clock::time_point> deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addresses;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> addrs;
    for (addrinfo* p = res; rc == 0 && p; p = p->ai_next) {
      std::string a = sockaddrText(p->ai_addr);
      if (!a.empty() && std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    if (res) freeaddrinfo(res);
    std::lock_guard lk(shared->mu);
    shared->rc = rc;
    shared->addresses = std::move(addrs);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  auto reg = ctx.onDone([shared] {
    std::lock_guard lk(shared->mu);
    shared->cv.notify_all();
  });
  std::unique_lock lk(shared->mu);
  auto finished = [&] { return shared->done || ctx.done(); };
  bool inTime = deadline ? shared->cv.wait_until(lk, *deadline, finished) : (shared->cv.wait(lk, finished), true);
  LookupOutcome out;
  if (shared->done) {
    if (shared->rc != 0) {
      out.error = HttpError{HttpErrorKind::dns, "lookup " + host + ": " + gai_strerror(shared->rc)};
    } else if (shared->addresses.empty()) {
      out.error = HttpError{HttpErrorKind::dns, "lookup " + host + ": no such host"};
    } else {
      out.addresses = shared->addresses;
    }
    return out;
  }
  lk.unlock();
  if (ctx.done()) {
    out.error = contextError(ctx);
  } else if (!inTime) {
    out.error = HttpError{HttpErrorKind::deadline, "timeout while resolving " + host};
  }
  return out;
}

HttpError curlError(const CurlApi& c, CURLcode rc, const char* errbuf) {
  std::string msg = (errbuf && errbuf[0]) ? std::string(errbuf) : std::string(c.easy_strerror(rc));
  HttpErrorKind kind = HttpErrorKind::network;
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      kind = HttpErrorKind::invalid_request;
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      kind = HttpErrorKind::dns;
      break;
    case CURLE_COULDNT_CONNECT:
      kind = HttpErrorKind::connect;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      kind = HttpErrorKind::deadline;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      kind = HttpErrorKind::tls;
      break;
    default:
      break;
  }
  return {kind, std::move(msg)};
}

// State of one exchange (one hop of a redirect chain), reached from curl's callbacks.
struct Transfer {
  // Settings.
  bool follow = false;  // a redirect answer with a Location is a hop, not the final response
  bool isHead = false;
  bool decodeRequested = false;
  std::optional<std::size_t> maxBody;
  const HeadersCallback* onHeaders = nullptr;
  const BodyCallback* onBody = nullptr;
  const AddressCheck* addressCheck = nullptr;
  std::string dialHost;
  const std::atomic<bool>* ctxEnded = nullptr;

  // Progress.
  int status = 0;
  Headers headers;
  bool headersDone = false;
  bool isHop = false;
  std::size_t received = 0;
  std::size_t hopDiscarded = 0;
  bool hopCut = false;
  std::string body;
  bool tooLarge = false;
  bool stopped = false;
  bool addressRefused = false;
  std::string addressRefusal;
  std::atomic<bool> headerTimedOut{false};
  std::optional<Clock::time_point> requestSentAt;
  char errbuf[CURL_ERROR_SIZE] = {0};

  bool aborting() const { return (ctxEnded && ctxEnded->load()) || headerTimedOut.load(); }
};

constexpr std::size_t kHopBodyLimit = 64 * 1024;  // read past this much of a redirect body: close instead

void finishHeaders(Transfer* t) {
  t->headersDone = true;
  t->isHop = t->follow && isRedirectStatus(t->status) && t->headers.has("Location");
  if (t->isHop) return;
  std::string encoding = base::toLowerASCII(base::trimSpace(t->headers.get("Content-Encoding")));
  bool encoded = !encoding.empty() && encoding != "identity";
  if (t->decodeRequested && encoded) {
    // curl hands over the decoded body; the length and encoding of the wire form no longer apply.
    t->headers.del("Content-Encoding");
    t->headers.del("Content-Length");
  }
  if (t->maxBody && !t->isHead && !encoded && t->status != 204 && t->status != 304) {
    std::string cl = base::trimSpace(t->headers.get("Content-Length"));
    if (!cl.empty() && cl.size() < 20 && std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        std::strtoull(cl.c_str(), nullptr, 10) > *t->maxBody) {
      t->tooLarge = true;
      return;
    }
  }
  if (t->onHeaders && *t->onHeaders && !(*t->onHeaders)(t->status, t->headers)) t->stopped = true;
}

size_t headerCallback(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->headersDone) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::startsWith(line, "HTTP/")) {
    // A new status line starts a new header block (after 1xx answers).
    t->headers = Headers();
    t->status = 0;
    auto sp = line.find(' ');
    if (sp != line.npos) {
      std::string code(line.substr(sp + 1, 3));
      t->status = std::atoi(code.c_str());
    }
    return len;
  }
  if (line.empty()) {
    if (t->status >= 200 || t->status == 0) {
      finishHeaders(t);
      if (t->tooLarge || t->stopped) return 0;
    }
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // Obsolete line folding: continues the previous field.
    if (!t->headers.fields().empty()) {
      auto last = t->headers.fields().back();
      Headers rebuilt;
      const auto& fields = t->headers.fields();
      for (std::size_t i = 0; i + 1 < fields.size(); ++i) rebuilt.add(fields[i].first, fields[i].second);
      rebuilt.add(last.first, last.second + " " + base::trimSpace(line));
      t->headers = std::move(rebuilt);
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == line.npos) return len;
  t->headers.add(std::string(line.substr(0, colon)), base::trimSpace(line.substr(colon + 1)));
  return len;
}

size_t writeCallback(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  if (t->aborting()) return 0;
  if (t->isHop) {
    t->hopDiscarded += len;
    if (t->hopDiscarded > kHopBodyLimit) {
      t->hopCut = true;
      return 0;
    }
    return len;
  }
  t->received += len;
  if (t->maxBody && t->received > *t->maxBody) {
    t->tooLarge = true;
    return 0;
  }
  if (t->onBody && *t->onBody) {
    if (!(*t->onBody)(std::string_view(data, len))) {
      t->stopped = true;
      return 0;
    }
    return len;
  }
  t->body.append(data, len);
  return len;
}

int xferinfoCallback(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->aborting() ? 1 : 0;
}

int prereqCallback(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  t->requestSentAt = Clock::now();
  return CURL_PREREQFUNC_OK;
}

curl_socket_t openSocketCallback(void* p, curlsocktype purpose, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  if (t->addressCheck && *t->addressCheck && purpose == CURLSOCKTYPE_IPCXN) {
    std::string ip = sockaddrText(&addr->addr);
    base::Status st = (*t->addressCheck)(t->dialHost, ip);
    if (!st.ok()) {
      t->addressRefused = true;
      t->addressRefusal = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

struct CurlSlist {
  const CurlApi& c;
  curl_slist* list = nullptr;
  explicit CurlSlist(const CurlApi& api) : c(api) {}
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() { c.slist_free_all(list); }
  bool add(const std::string& s) {
    curl_slist* n = c.slist_append(list, s.c_str());
    if (!n) return false;
    list = n;
    return true;
  }
};

struct PooledHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Clock::time_point lastUsed;
};

void destroyHandle(const CurlApi& c, PooledHandle& h) {
  if (h.easy) c.easy_cleanup(h.easy);
  if (h.multi) c.multi_cleanup(h.multi);
  h.easy = nullptr;
  h.multi = nullptr;
}

// Wakes the transfer loop when the Context ends; stays valid after the transfer has finished.
struct Waker {
  std::mutex mu;
  const CurlApi* c = nullptr;
  CURLM* multi = nullptr;
  bool active = true;
  std::atomic<bool> fired{false};
};

// The request of one hop.
struct Hop {
  std::string method;
  std::string url;
  Headers headers;
  std::string body;
};

}  // namespace

const char* httpErrorKindName(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request:
      return "invalid_request";
    case HttpErrorKind::deadline:
      return "deadline";
    case HttpErrorKind::canceled:
      return "canceled";
    case HttpErrorKind::dns:
      return "dns";
    case HttpErrorKind::connect:
      return "connect";
    case HttpErrorKind::tls:
      return "tls";
    case HttpErrorKind::body_too_large:
      return "body_too_large";
    case HttpErrorKind::address_refused:
      return "address_refused";
    case HttpErrorKind::redirect_refused:
      return "redirect_refused";
    case HttpErrorKind::network:
      return "network";
    case HttpErrorKind::unavailable:
      return "unavailable";
  }
  return "network";
}

struct HttpClient::Impl {
  HttpClientOptions opts;
  std::string caFile;
  std::string caDir;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;
  mutable std::mutex poolMu;
  mutable std::vector<PooledHandle> pool;

  // Set by the first request (start): libcurl is loaded only when something is sent, so that a
  // service that makes no outbound call never maps it. Read without a lock afterwards: start
  // returns only once they are set, and a pooled handle exists only after that.
  mutable std::once_flag started;
  mutable const CurlApi* api = nullptr;
  mutable CURLSH* share = nullptr;

  explicit Impl(HttpClientOptions o) : opts(std::move(o)) {
    // libcurl built on OpenSSL does not read these variables itself; OpenSSL's tools do, and so
    // does the service: a file replaces the default bundle, a directory the default directory.
    caFile = !opts.caFile.empty() ? opts.caFile : envOrEmpty("SSL_CERT_FILE");
    caDir = !opts.caDir.empty() ? opts.caDir : envOrEmpty("SSL_CERT_DIR");
  }

  ~Impl() {
    closeIdle();
    if (share) api->share_cleanup(share);
  }

  // Loads libcurl (once per process) and sets up this client's share (once per client). When the
  // library cannot be loaded every request fails with the same unavailable error.
  std::optional<HttpError> start() const {
    const auto& loaded = curlApi();
    if (!loaded) return HttpError{HttpErrorKind::unavailable, "outbound HTTP unavailable: " + loaded.error()};
    std::call_once(started, [&] {
      const CurlApi& c = **loaded;
      CURLSH* sh = c.share_init();
      if (sh) {
        c.share_setopt(sh, CURLSHOPT_LOCKFUNC, &Impl::lock);
        c.share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
        c.share_setopt(sh, CURLSHOPT_USERDATA, this);
        // Connections stay with their handle: curl's shared connection cache is not safe across
        // threads. DNS answers and TLS sessions are.
        c.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        c.share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      }
      share = sh;
      api = &c;
    });
    return std::nullopt;
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->shareLocks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->shareLocks[data].unlock();
  }

  std::optional<PooledHandle> acquire() const {
    std::vector<PooledHandle> stale;
    std::optional<PooledHandle> got;
    {
      std::lock_guard lk(poolMu);
      auto now = Clock::now();
      while (!pool.empty()) {
        PooledHandle h = pool.back();
        pool.pop_back();
        if (now - h.lastUsed > opts.idleTimeout) {
          stale.push_back(h);
          continue;
        }
        got = h;
        break;
      }
    }
    for (auto& h : stale) destroyHandle(*api, h);
    if (got) return got;
    PooledHandle h;
    h.easy = api->easy_init();
    h.multi = api->multi_init();
    if (!h.easy || !h.multi) {
      destroyHandle(*api, h);
      return std::nullopt;
    }
    api->multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 1L);
    return h;
  }

  void release(PooledHandle h) const {
    h.lastUsed = Clock::now();
    std::vector<PooledHandle> drop;
    {
      std::lock_guard lk(poolMu);
      // Oldest first: those past the idle timeout and those beyond the pool size go.
      auto now = h.lastUsed;
      auto it = pool.begin();
      while (it != pool.end() && now - it->lastUsed > opts.idleTimeout) ++it;
      drop.insert(drop.end(), pool.begin(), it);
      pool.erase(pool.begin(), it);
      if (pool.size() < opts.maxIdleConnections) {
        pool.push_back(h);
      } else {
        drop.push_back(h);
      }
    }
    for (auto& d : drop) destroyHandle(*api, d);
  }

  void closeIdle() const {
    std::vector<PooledHandle> all;
    {
      std::lock_guard lk(poolMu);
      all.swap(pool);
    }
    for (auto& h : all) destroyHandle(*api, h);
  }

  struct HopOutcome {
    std::optional<HttpError> error;
    HttpResponse response;
    bool isHop = false;
    std::string redirectURL;
  };

  // `deadline` covers the whole exchange; `contextDeadline` tells that it is the Context's.
  HopOutcome perform(const base::Context& ctx, const Hop& hop, const HttpRequest& req, bool follow,
                     const ProxySettings& proxy, std::optional<Clock::time_point> deadline,
                     bool contextDeadline) const;
};

HttpClient::Impl::HopOutcome HttpClient::Impl::perform(const base::Context& ctx, const Hop& hop,
                                                      const HttpRequest& req, bool follow,
                                                      const ProxySettings& proxy,
                                                      std::optional<Clock::time_point> deadline,
                                                      bool contextDeadline) const {
  const CurlApi& c = *api;
  HopOutcome out;
  auto fail = [&](HttpErrorKind kind, std::string msg) {
    out.error = HttpError{kind, std::move(msg)};
    return std::move(out);
  };

  auto target = parseUrl(c, hop.url);
  if (!target) return fail(HttpErrorKind::invalid_request, "invalid URL");
  if (target->scheme != "http" && target->scheme != "https") {
    return fail(HttpErrorKind::invalid_request, "unsupported URL scheme \"" + target->scheme + "\"");
  }
  if (target->host.empty()) return fail(HttpErrorKind::invalid_request, "URL without host");

  Transfer t;
  t.follow = follow;
  t.isHead = hop.method == "HEAD";
  t.maxBody = req.maxBodyBytes ? req.maxBodyBytes : opts.maxBodyBytes;
  t.onHeaders = &req.onHeaders;
  t.onBody = &req.onBody;

  // The address check: resolve the host that will be dialled (the proxy when there is one), vet
  // every address, and pin the vetted ones so that curl connects to nothing else. The socket
  // callback checks each address again right before connecting.
  CurlSlist pins(c);
  if (opts.addressCheck) {
    t.addressCheck = &opts.addressCheck;
    std::string dialHost = target->host;
    long dialPort = target->port;
    if (!proxy.url.empty()) {
      auto p = parseUrl(c, proxy.url.find("://") == std::string::npos ? "http://" + proxy.url : proxy.url);
      if (!p) return fail(HttpErrorKind::invalid_request, "invalid proxy URL");
      dialHost = p->host;
      dialPort = p->port;
    }
    t.dialHost = dialHost;
    std::vector<std::string> addresses;
    if (isIPLiteral(dialHost)) {
      addresses.push_back(dialHost.substr(0, dialHost.find('%')));
    } else {
      auto looked = lookupHost(ctx, dialHost, deadline);
      if (looked.error) {
        if (looked.error->kind == HttpErrorKind::deadline && contextDeadline) {
          looked.error->message = "context deadline exceeded";
        }
        out.error = looked.error;
        return out;
      }
      addresses = std::move(looked.addresses);
    }
    for (const auto& a : addresses) {
      base::Status st = opts.addressCheck(dialHost, a);
      if (!st.ok()) return fail(HttpErrorKind::address_refused, st.error());
    }
    if (!isIPLiteral(dialHost)) {
      std::string entry = dialHost + ":" + std::to_string(dialPort) + ":";
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ",";
        entry += addresses[i].find(':') != std::string::npos ? "[" + addresses[i] + "]" : addresses[i];
      }
      if (!pins.add(entry)) return fail(HttpErrorKind::network, "out of memory");
    }
  }

  // Request headers. curl adds a few of its own unless told not to; the service sends only what
  // the caller asked for (and Host, Content-Length).
  CurlSlist headerList(c);
  bool sendsBody = !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  for (const auto& [name, value] : hop.headers.fields()) {
    if (!headerList.add(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(HttpErrorKind::network, "out of memory");
    }
  }
  if (!hop.headers.has("Accept")) headerList.add("Accept:");
  if (!hop.headers.has("Expect")) headerList.add("Expect:");
  if (sendsBody && !hop.headers.has("Content-Type")) headerList.add("Content-Type:");

  std::optional<PooledHandle> handle = acquire();
  if (!handle) return fail(HttpErrorKind::network, "cannot create a transfer handle");
  CURL* e = handle->easy;
  c.easy_reset(e);

  c.easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  c.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (share) c.easy_setopt(e, CURLOPT_SHARE, share);
  c.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  c.easy_setopt(e, CURLOPT_HEADERFUNCTION, &headerCallback);
  c.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(e, CURLOPT_WRITEFUNCTION, &writeCallback);
  c.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  c.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  c.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &xferinfoCallback);
  c.easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  c.easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereqCallback);
  c.easy_setopt(e, CURLOPT_PREREQDATA, &t);
  c.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &openSocketCallback);
  c.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  c.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  c.easy_setopt(e, CURLOPT_MAXCONNECTS, 1L);
  c.easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleTimeout.count()));
  c.easy_setopt(e, CURLOPT_HTTP_VERSION,
                static_cast<long>(opts.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  c.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) c.easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) c.easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
  if (opts.tcpKeepAlive.count() > 0) {
    c.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    c.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opts.tcpKeepAlive.count()));
    c.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opts.tcpKeepAlive.count()));
  }
  auto connectLimit = opts.connectTimeout + opts.tlsHandshakeTimeout;
  if (connectLimit.count() > 0) c.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
  if (deadline) {
    auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()).count();
    c.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  if (!proxy.url.empty()) {
    c.easy_setopt(e, CURLOPT_PROXY, proxy.url.c_str());
    if (!proxy.user.empty() || !proxy.password.empty()) {
      c.easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.user.c_str());
      c.easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
      c.easy_setopt(e, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  } else {
    c.easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
  }
  if (pins.list) c.easy_setopt(e, CURLOPT_RESOLVE, pins.list);
  if (opts.decompress && !hop.headers.has("Accept-Encoding")) {
    c.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    t.decodeRequested = true;
  }
  // Only GET and HEAD go out on a kept-alive connection. libcurl sends a request again when the
  // reused connection it went out on closes before any answer; a POST, PUT, PATCH or DELETE must
  // never reach the peer twice, so it takes a new connection, where a close is the caller's error.
  if (hop.method != "GET" && hop.method != "HEAD") c.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  if (hop.method == "GET") {
    c.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    c.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    c.easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  if (sendsBody) {
    c.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    c.easy_setopt(e, CURLOPT_POSTFIELDS, hop.body.data());
  }
  c.easy_setopt(e, CURLOPT_HTTPHEADER, headerList.list);

  auto responseHeaderTimeout = req.responseHeaderTimeout.value_or(opts.responseHeaderTimeout);

  auto waker = std::make_shared<Waker>();
  waker->c = &c;
  waker->multi = handle->multi;
  t.ctxEnded = &waker->fired;
  CURLM* m = handle->multi;
  c.multi_add_handle(m, e);
  auto reg = ctx.onDone([waker] {
    waker->fired = true;
    std::lock_guard lk(waker->mu);
    if (waker->active) waker->c->multi_wakeup(waker->multi);
  });

  enum class Stop { none, context, headerTimeout, multiError } stop = Stop::none;
  std::string multiError;
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(m, &running);
    if (mc != CURLM_OK) {
      stop = Stop::multiError;
      multiError = c.multi_strerror(mc);
      break;
    }
    if (running == 0) break;
    if (waker->fired || ctx.done()) {
      stop = Stop::context;
      break;
    }
    int waitMs = 1000;
    if (responseHeaderTimeout.count() > 0 && t.requestSentAt && !t.headersDone) {
      auto due = *t.requestSentAt + responseHeaderTimeout;
      auto now = Clock::now();
      if (now >= due) {
        t.headerTimedOut = true;
        stop = Stop::headerTimeout;
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(
          waitMs, std::chrono::duration_cast<milliseconds>(due - now).count() + 1));
    }
    mc = c.multi_poll(m, nullptr, 0, waitMs, nullptr);
    if (mc != CURLM_OK) {
      stop = Stop::multiError;
      multiError = c.multi_strerror(mc);
      break;
    }
  }

  CURLcode rc = CURLE_OK;
  bool finished = false;
  int queued = 0;
  while (CURLMsg* msg = c.multi_info_read(m, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
      rc = msg->data.result;
      finished = true;
    }
  }
  if (!finished && stop == Stop::none) stop = Stop::multiError;

  long httpStatus = 0;
  c.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &httpStatus);
  char* effective = nullptr;
  c.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
  char* redirect = nullptr;
  c.easy_getinfo(e, CURLINFO_REDIRECT_URL, &redirect);
  out.response.effectiveURL = effective ? effective : hop.url;
  if (redirect) out.redirectURL = redirect;

  // Stop the wake-ups before the handle can serve another transfer.
  reg.reset();
  {
    std::lock_guard lk(waker->mu);
    waker->active = false;
  }
  c.multi_remove_handle(m, e);
  release(*handle);

  if (stop == Stop::context || (!finished && ctx.done()) ||
      (rc == CURLE_ABORTED_BY_CALLBACK && waker->fired)) {
    out.error = contextError(ctx);
    return out;
  }
  if (stop == Stop::headerTimeout || t.headerTimedOut) {
    return fail(HttpErrorKind::deadline, "timeout awaiting response headers");
  }
  if (stop == Stop::multiError) return fail(HttpErrorKind::network, multiError.empty() ? "transfer failed" : multiError);
  if (t.tooLarge) {
    return fail(HttpErrorKind::body_too_large,
                "response body exceeds " + std::to_string(t.maxBody.value_or(0)) + " bytes");
  }
  if (t.addressRefused && rc != CURLE_OK) return fail(HttpErrorKind::address_refused, t.addressRefusal);
  if (t.isHop && (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.hopCut))) {
    out.isHop = true;
    out.response.status = t.status;
    out.response.headers = std::move(t.headers);
    return out;
  }
  if (t.stopped && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR)) {
    out.response.status = t.status;
    out.response.headers = std::move(t.headers);
    out.response.stopped = true;
    return out;
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_OPERATION_TIMEDOUT && ctx.done()) {
      out.error = contextError(ctx);
      return out;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT && contextDeadline) {
      // curl's timer was set to the Context's deadline and may fire a moment before it.
      return fail(HttpErrorKind::deadline, "context deadline exceeded");
    }
    out.error = curlError(c, rc, t.errbuf);
    return out;
  }
  out.response.status = t.status != 0 ? t.status : static_cast<int>(httpStatus);
  out.response.headers = std::move(t.headers);
  out.response.body = std::move(t.body);
  return out;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->opts; }

void HttpClient::closeIdleConnections() const { impl_->closeIdle(); }

HttpResult HttpClient::send(const base::Context& ctx, const HttpRequest& req) const {
  const auto& opts = impl_->opts;
  if (ctx.done()) return contextError(ctx);
  if (!isToken(req.method)) return HttpError{HttpErrorKind::invalid_request, "invalid method"};
  if (hasLineBreakOrNul(req.url)) return HttpError{HttpErrorKind::invalid_request, "invalid URL"};
  for (const auto& [name, value] : req.headers.fields()) {
    if (!isToken(name) || hasLineBreakOrNul(value)) {
      return HttpError{HttpErrorKind::invalid_request, "invalid header field " + base::quote(name)};
    }
  }
  if (auto unavailable = impl_->start()) return *unavailable;
  const CurlApi& c = *impl_->api;

  // One deadline for the whole exchange, redirects included: the earlier of the client's (or the
  // request's) total timeout and the Context's.
  std::optional<Clock::time_point> deadline;
  bool contextDeadline = false;
  auto total = req.totalTimeout.value_or(opts.totalTimeout);
  if (total.count() > 0) deadline = Clock::now() + total;
  if (auto cd = ctx.deadline(); cd && (!deadline || *cd <= *deadline)) {
    deadline = *cd;
    contextDeadline = true;
  }

  const RedirectPolicy& policy = req.redirects ? *req.redirects : opts.redirects;
  const ProxySettings& proxy = req.proxy ? *req.proxy : opts.proxy;
  bool follow = policy.mode == RedirectMode::follow;

  Hop hop{req.method, req.url, req.headers, req.body};
  std::vector<std::string> via;
  for (int followed = 0;; ++followed) {
    via.push_back(hop.url);
    auto r = impl_->perform(ctx, hop, req, follow, proxy, deadline, contextDeadline);
    if (r.error) {
      return *r.error;
    }
    if (!r.isHop) {
      r.response.redirects = followed;
      return std::move(r.response);
    }
    if (followed >= policy.maxRedirects) {
      return HttpError{HttpErrorKind::redirect_refused, "stopped after " + std::to_string(policy.maxRedirects) + " redirects"};
    }
    auto next = r.redirectURL.empty() ? std::nullopt : parseUrl(c, r.redirectURL);
    if (!next) return HttpError{HttpErrorKind::redirect_refused, "invalid redirect location"};
    if (next->scheme != "http" && next->scheme != "https") {
      return HttpError{HttpErrorKind::redirect_refused, "unsupported redirect scheme \"" + next->scheme + "\""};
    }
    if (policy.check) {
      base::Status st = policy.check(RedirectHop{r.response.status, r.redirectURL, via});
      if (!st.ok()) return HttpError{HttpErrorKind::redirect_refused, st.error()};
    }
    // As browsers do: 301, 302 and 303 turn a request with a body into a GET without one; 307 and
    // 308 repeat it unchanged. Credentials do not travel to another host.
    int s = r.response.status;
    if ((s == 301 || s == 302 || s == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.clear();
      hop.headers.del("Content-Type");
      hop.headers.del("Content-Length");
    }
    auto prev = parseUrl(c, hop.url);
    if (!prev || base::toLowerASCII(prev->host) != base::toLowerASCII(next->host)) {
      hop.headers.del("Authorization");
      hop.headers.del("Cookie");
      hop.headers.del("Cookie2");
      hop.headers.del("Www-Authenticate");
    }
    hop.url = r.redirectURL;
  }
}

}  // namespace net
