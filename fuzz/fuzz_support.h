// Helpers shared by the fuzz targets: a property check that stops the run, a temporary directory
// for targets that touch files, and a response writer that keeps what a handler answers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "net/http.h"

namespace fuzz {

// A violated property is a finding: abort so that libFuzzer keeps the input.
inline void check(bool ok) {
  if (!ok) std::abort();
}

inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A new directory for this process, on a memory file system when there is one (files written per
// input would otherwise wait on the disk).
inline std::string makeTempDir(const char* name) {
  std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string t = base + "/" + name + "-XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

class CaptureWriter : public net::ResponseWriter {
 public:
  net::Headers& header() override { return headers; }
  void writeHeader(int s) override {
    if (status == 0) status = s;
  }
  bool write(std::string_view data) override {
    writeHeader(200);
    body.append(data);
    return true;
  }

  net::Headers headers;
  int status = 0;
  std::string body;
};

}  // namespace fuzz
