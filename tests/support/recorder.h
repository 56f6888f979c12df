// A response writer that keeps what a handler writes, for calling handlers without a server.
#pragma once

#include <string>
#include <string_view>

#include "net/http.h"

namespace lumeta_test {

struct Recorder : net::ResponseWriter {
  net::Headers h;
  int status = 0;
  std::string body;
  int flushes = 0;

  net::Headers& header() override { return h; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return true;
  }
  bool flush() override {
    ++flushes;
    return true;
  }
};

}  // namespace lumeta_test
