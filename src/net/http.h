// The request and response types every handler sees, independent of the server that carries them.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace net {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of the field, or empty.
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every field of that name with one value.
  void set(std::string_view name, std::string value);
  void add(std::string_view name, std::string value);
  void del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;     // exactly as sent, e.g. "GET"
  std::string target;     // the raw request-target
  std::string path;       // percent-decoded path of the target
  std::string rawPath;    // the path part of the target, still encoded
  std::string rawQuery;   // after "?", without it; empty when there is none
  Headers headers;
  std::string host;       // the Host header (or the authority of an absolute target)
  std::string body;       // the whole body (the server caps its size)
  bool bodyTooLarge = false;  // the body passed the server's cap and was not kept
  std::string remoteAddr; // "ip:port" (IPv6 as "[ip]:port")
  bool tls = false;
  base::Context ctx = base::Context::background();

  // Value of a query parameter (first occurrence, decoded), or empty.
  std::string query(std::string_view name) const;
  bool hasQuery(std::string_view name) const;
  // Values of all cookies named `name`, in order.
  std::vector<std::string> cookies(std::string_view name) const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call fixes the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Writes body bytes; writes the status 200 first when none was written. False when the
  // connection is gone.
  virtual bool write(std::string_view data) = 0;
  // As write(), for bytes that `owner` keeps alive (a cached file): a writer may send them from
  // there instead of copying them.
  virtual bool writeShared(std::shared_ptr<const std::string> owner, std::string_view data) {
    (void)owner;
    return write(data);
  }
  // Sends what has been written so far (for streamed answers). False when the connection is gone.
  virtual bool flush() { return true; }
  // Lets the caller of the handler complete the answer later: after this, returning from the
  // handler does not end the answer; calling the returned function once, from any thread, does.
  // An empty function when this writer cannot wait (the answer then ends on return as usual).
  virtual std::function<void()> deferEnd() { return {}; }
};

// Host part of "host:port" / "[v6]:port"; the whole text when it has no port.
std::string hostOfAddr(std::string_view addr);

// Percent-decodes a path; false for a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

// HTTP date in the IMF-fixdate form, "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Parses an HTTP date (IMF-fixdate, the obsolete RFC 850 form or asctime); nullopt when malformed.
std::optional<std::time_t> parseHTTPDate(std::string_view s);

}  // namespace net
