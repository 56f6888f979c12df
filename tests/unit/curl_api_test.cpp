// libcurl is loaded by the first outbound request, not at start and not by constructing a client;
// when it cannot be loaded every request fails with an "unavailable" error instead of crashing.
//
// Whether a library is loaded is a property of the whole process, so each case runs in a fresh
// copy of this executable: the parent test starts it with --gtest_filter on one of the DISABLED_
// child tests below (skipped in an ordinary run) and, for a broken library, with LD_LIBRARY_PATH
// on a directory whose "libcurl.so.4" is not libcurl.
#include "net/curl_api.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/child_process.h"

#include "base/context.h"
#include "net/http_client.h"

namespace {

namespace fs = std::filesystem;

bool curlLoaded() {
  void* h = dlopen(net::kCurlLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// A loopback server that answers `count` requests with 204, one connection each.
class NoContentServer {
 public:
  explicit NoContentServer(int count) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port = ntohs(sa.sin_port);
    thread_ = std::thread([this, count] {
      for (int i = 0; i < count; ++i) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
        const std::string resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  ~NoContentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
};

using lumeta_test::expectChildPassed;
using lumeta_test::runChild;

// ---------------------------------------------------------------------------------------------------
// Child tests: meaningful only as the first thing a process does.

TEST(CurlChild, DISABLED_LoadedByTheFirstRequestOnly) {
  ASSERT_FALSE(curlLoaded()) << "libcurl is loaded at start";
  net::HttpClient client;
  net::HttpClientOptions otherOptions;
  otherOptions.http2 = false;
  net::HttpClient other(otherOptions);
  ASSERT_FALSE(curlLoaded()) << "constructing a client loaded libcurl";

  // Several first requests at once, on two clients: one load, every request served.
  NoContentServer server(4);
  ASSERT_NE(server.port, 0);
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port) + "/";
  std::vector<std::string> outcomes(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto res = (i % 2 ? other : client).send(base::Context::background(), req);
      outcomes[i] = res.ok() ? std::to_string(res->status) : res.error().message;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcomes, std::vector<std::string>(4, "204"));
  EXPECT_TRUE(curlLoaded());
  ASSERT_TRUE(net::curlApi().ok());
  EXPECT_EQ(net::curlApi().value(), net::curlApi().value());
}

TEST(CurlChild, DISABLED_EveryRequestFailsWhenLibcurlCannotBeLoaded) {
  const char* expected = std::getenv("CURL_API_TEST_EXPECT");
  ASSERT_NE(expected, nullptr);
  net::HttpClient client;
  net::HttpRequest req;
  req.url = "http://127.0.0.1:1/";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto res = client.send(base::Context::background(), req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.kind(), net::HttpErrorKind::unavailable);
    EXPECT_STREQ(net::httpErrorKindName(res.kind()), "unavailable");
    EXPECT_EQ(res.error().message.rfind("outbound HTTP unavailable: ", 0), 0u) << res.error().message;
    EXPECT_NE(res.error().message.find(expected), std::string::npos) << res.error().message;
  }
  ASSERT_FALSE(net::curlApi().ok());
  client.closeIdleConnections();
}

// ---------------------------------------------------------------------------------------------------
// The cases, each in its own process.

TEST(CurlApi, LibcurlIsLoadedByTheFirstRequestNotAtStartOrConstruction) {
  expectChildPassed(runChild("CurlChild.DISABLED_LoadedByTheFirstRequestOnly", {}));
}

TEST(CurlApi, UnloadableLibraryFailsEveryRequestWithAClearError) {
  char tmpl[] = "/tmp/lumeta-curl-api-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;

  for (const auto& lib : lumeta_test::makeBrokenLibraries(dir, net::kCurlLibrary, "curl_global_init")) {
    SCOPED_TRACE(lib.name);
    expectChildPassed(runChild("CurlChild.DISABLED_EveryRequestFailsWhenLibcurlCannotBeLoaded",
                               {"LD_LIBRARY_PATH=" + lib.dir.string(), "CURL_API_TEST_EXPECT=" + lib.expected}));
  }
  fs::remove_all(dir);
}

}  // namespace
