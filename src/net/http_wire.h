// The server's side of the HTTP/1.1 wire: a request parsed straight into a net::Request, the
// request-target split, and the pieces of an answer's head.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include "net/http.h"

namespace net {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {}

  int version = 11;
  int hostFields = 0;
  bool expectContinue = false;
  // Transfer codings other than a lone "chunked" leave the body length unknown.
  bool unsupportedCoding = false;
  int codingFields = 0;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int v, boost::system::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override;
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    // The parser has already refused a declared length above the body limit.
    if (length) req_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view data, boost::system::error_code&) override {
    req_.body.append(data.data(), data.size());
    return data.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view data, boost::system::error_code&) override {
    req_.body.append(data.data(), data.size());
    return data.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  Request& req_;
};

// Splits the request-target into path, raw path, query and (absolute form) host; false when it is
// not a request-target this server takes.
bool splitTarget(Request& req);
// "ADDRESS:PORT", IPv6 addresses in brackets, IPv4-mapped ones as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);
// The Date header for the current second, formatted once per second and thread.
const std::string& currentDate();
// "HTTP/1.1 STATUS REASON\r\n".
std::string statusLine(int status);
// Whether `name` is a header field name (a token).
bool validFieldName(std::string_view name);
// Whether a Connection header's value holds the token "close".
bool hasCloseToken(std::string_view value);
// A canned answer for requests that never reach a handler; the connection closes after it.
std::string cannedResponse(int status);

}  // namespace net
