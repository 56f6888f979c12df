// The upgrade package: unpacking with every refusal, the download with its size and checksum rules,
// and the free-space check.
#include "upgrade/package.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto_api.h"
#include "base/util.h"
#include "net/http_server.h"
#include "upgrade_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace upgrade_fixture;
namespace fs = std::filesystem;

// mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl holds the created directory's name; the
// helper returns a value, so it can only EXPECT, not ASSERT.
std::string makeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "upgrade-package-XXXXXX").string();
  char* d = ::mkdtemp(tmpl.data());
  EXPECT_NE(d, nullptr);
  return tmpl;
}

void writeFile(const std::string& path, const std::string& data) {
  // The temporary stream is flushed and closed at the end of this statement, before anything reads
  // the file back.
  std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file yields an empty string rather than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Unpacks `gz` into a fresh payload directory for an amd64 job of version 1.2.3 (or `arch`).
  upgrade::Result<std::uint64_t> unpack(const std::string& gz, const std::string& arch = "amd64",
                                        const std::string& version = "1.2.3") {
    // The counter gives each call its own archive and payload names, so one test can unpack many
    // packages in the same directory; payload_ keeps the latest for the assertions.
    std::string archive = dir_ + "/update" + std::to_string(++n_) + ".tar.gz";
    writeFile(archive, gz);
    payload_ = dir_ + "/payload" + std::to_string(n_);
    fs::create_directory(payload_);
    return upgrade::unpackUpgrade(archive, payload_, arch, version);
  }

  std::string dir_, payload_;
  int n_ = 0;
};

TEST_F(Unpack, WellFormedPackageIsWrittenWithItsModesAndWithoutMetadata) {
  auto entries = goodEntries("1.2.3");
  // An old-style entry (NUL type flag) is a regular file; a long name comes through a PAX record.
  std::string longName = "usr/share/lumeta-openclash/web/" + std::string(120, 'a') + ".css";
  entries.push_back({"usr/share/lumeta-openclash/web/style.css", "body{}", '\0'});
  entries.push_back({longName, "x"});
  auto res = unpack(gzip(tar(entries)));
  ASSERT_TRUE(res.ok()) << upgrade::errorText(res.error());
  std::uint64_t want = 0;
  // The expected count includes the bytes of upgrade.json even though that entry is not written
  // out.
  for (auto& e : entries) want += e.data.size();
  EXPECT_EQ(*res, want);

  struct stat st {};
  ASSERT_EQ(::stat((payload_ + "/usr/bin/lumeta-openclash").c_str(), &st), 0);
  // Every header in the package says 0644 for type '0', so the 0755 here is set by the unpacker
  // for the program, not taken from the archive.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((payload_ + "/usr/share/lumeta-openclash/web/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(payload_ + "/usr/share/lumeta-openclash/web/style.css"), "body{}");
  EXPECT_EQ(readFile(payload_ + "/" + longName), "x");
  EXPECT_FALSE(fs::exists(payload_ + "/upgrade.json"));
}

TEST_F(Unpack, HostileShapesAreRefusedWithTheirMessage) {
  const std::string forbidden = "升级包包含不允许的路径、链接或重复文件";
  const std::string mismatch = "升级包版本、架构或必需文件不匹配";
  // with inserts the extra entries right after upgrade.json, without drops the entry of that name,
  // and replaced swaps the named entry for another, name included.
  auto with = [](std::vector<Entry> extra) {
    auto e = goodEntries("1.2.3");
    e.insert(e.begin() + 1, extra.begin(), extra.end());
    return gzip(tar(e));
  };
  auto without = [](const std::string& name) {
    auto e = goodEntries("1.2.3");
    std::erase_if(e, [&](const Entry& x) { return x.name == name; });
    return gzip(tar(e));
  };
  auto replaced = [](const std::string& name, Entry by) {
    auto e = goodEntries("1.2.3");
    for (auto& x : e)
      if (x.name == name) x = by;
    return gzip(tar(e));
  };

  std::vector<Entry> many;
  // 2045 empty files on top of the five good entries push the entry count past what the unpacker
  // accepts.
  for (int i = 0; i < 2045; ++i) many.push_back({"usr/share/lumeta-openclash/web/f" + std::to_string(i), ""});

  std::string damagedTrailer = gzip(tar(goodEntries("1.2.3")));
  // The gzip trailer is the CRC-32 followed by the 4-byte input size, so the sixth byte from the
  // end lies inside the CRC.
  damagedTrailer[damagedTrailer.size() - 6] ^= 0x01;  // a bit of the CRC-32
  std::string cutShort = gzip(tar(goodEntries("1.2.3")));
  cutShort.resize(cutShort.size() / 2);
  // A valid package followed, inside the gzip stream, by more than the stream limit of zeros.
  std::string bomb = tar(goodEntries("1.2.3"));
  // Zeros compress to very little, so the gzip file stays small while its expanded stream is over
  // 70 MiB.
  bomb.append(70 * 1024 * 1024, '\0');

  struct Case {
    const char* what;
    std::string gz;
    std::string message;
  } cases[] = {
      {"directory", with({{"usr/", "", '5'}}), forbidden},
      {"symbolic link as the program", replaced("usr/bin/lumeta-openclash", {"usr/bin/lumeta-openclash", "", '2', "/bin/sh"}), forbidden},
      {"hard link", with({{"usr/share/lumeta-openclash/web/h", "", '1', "upgrade.json"}}), forbidden},
      {"dot-dot", with({{"usr/share/lumeta-openclash/web/../x", "x"}}), forbidden},
      {"double slash", with({{"usr/share/lumeta-openclash/web//x", "x"}}), forbidden},
      {"dot element", with({{"usr/share/lumeta-openclash/web/./x", "x"}}), forbidden},
      {"backslash", with({{"usr/share/lumeta-openclash/web/a\\b", "x"}}), forbidden},
      {"absolute", with({{"/usr/share/lumeta-openclash/web/x", "x"}}), forbidden},
      {"unknown name", with({{"etc/passwd", "x"}}), forbidden},
      {"fifo", with({{"usr/share/lumeta-openclash/web/p", "", '6'}}), forbidden},
      {"duplicate metadata", with({{"upgrade.json", metadata("1.2.3")}}), forbidden},
      {"2049 entries", with(many), forbidden},
      {"40 + 30 MiB declared",
       with({{"usr/share/lumeta-openclash/web/a.bin", std::string(40 << 20, '\0')},
             {"usr/share/lumeta-openclash/web/b.bin", std::string(30 << 20, '\0')}}),
       "升级包展开后超过大小限制"},
      {"metadata over 4096 bytes", replaced("upgrade.json", {"upgrade.json", std::string(4097, ' ')}), "升级包元数据过大"},
      {"metadata not JSON", replaced("upgrade.json", {"upgrade.json", "{format"}), "升级包元数据无效"},
      {"metadata of the wrong type", replaced("upgrade.json", {"upgrade.json", "{\"version\":123}"}), "升级包元数据无效"},
      {"damaged gzip trailer", damagedTrailer, "升级包压缩数据校验失败"},
      {"stream over the limit", gzip(bomb), "升级包压缩数据校验失败"},
      {"cut-off gzip", cutShort, "升级包解压失败"},
      {"not gzip", tar(goodEntries("1.2.3")), "升级包不是有效的 gzip 文件"},
      {"empty file", "", "升级包不是有效的 gzip 文件"},
      {"missing index.html", without("usr/share/lumeta-openclash/web/index.html"), mismatch},
      {"missing program", without("usr/bin/lumeta-openclash"), mismatch},
      {"missing metadata", without("upgrade.json"), mismatch},
      {"metadata names arm64", replaced("upgrade.json", {"upgrade.json", metadata("1.2.3", "arm64")}), mismatch},
      {"version with a v", replaced("upgrade.json", {"upgrade.json", metadata("v1.2.3")}), mismatch},
      {"another format", replaced("upgrade.json", {"upgrade.json", metadata("1.2.3", "amd64", "lumeta-business-v2")}), mismatch},
      {"AArch64 program", replaced("usr/bin/lumeta-openclash", {"usr/bin/lumeta-openclash", elf(EM_AARCH64)}), "升级程序 CPU 架构不匹配"},
      {"32-bit program", replaced("usr/bin/lumeta-openclash", {"usr/bin/lumeta-openclash", elf(EM_X86_64, ELFCLASS32)}), "升级程序 CPU 架构不匹配"},
      {"big-endian program", replaced("usr/bin/lumeta-openclash", {"usr/bin/lumeta-openclash", elf(EM_X86_64, ELFCLASS64, ELFDATA2MSB)}), "升级程序 CPU 架构不匹配"},
      {"text as the program", replaced("usr/bin/lumeta-openclash", {"usr/bin/lumeta-openclash", "#!/bin/sh\necho 1.2.3\n"}), "升级程序不是有效的 ELF"},
  };
  // ASSERT stops at the first case that is accepted; the label attached to each failure shows
  // which shape got through or gave the wrong message.
  for (const auto& c : cases) {
    auto res = unpack(c.gz);
    ASSERT_FALSE(res.ok()) << c.what;
    EXPECT_EQ(upgrade::errorText(res.error()), c.message) << c.what;
  }
}

TEST_F(Unpack, ArchitectureTable) {
  auto arm = goodEntries("1.2.3", elf(EM_AARCH64));
  arm[0].data = metadata("1.2.3", "arm64");
  // arm64 is accepted here with both arm64 metadata and an AArch64 program.
  EXPECT_TRUE(unpack(gzip(tar(arm)), "arm64").ok());
  auto mips = goodEntries("1.2.3");
  mips[0].data = metadata("1.2.3", "mips");
  // The expected text is the unsupported-architecture one rather than the CPU mismatch, although
  // the program in this package is x86-64.
  auto res = unpack(gzip(tar(mips)), "mips");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(upgrade::errorText(res.error()), "不支持的升级架构");
}

TEST(AcceptedEntryName, Table) {
  struct {
    const char* name;
    bool ok;
  } cases[] = {
      {"upgrade.json", true},
      {"usr/bin/lumeta-openclash", true},
      {"usr/share/lumeta-openclash/LICENSE", true},
      {"usr/share/lumeta-openclash/web/index.html", true},
      {"usr/share/lumeta-openclash/web/a/b.js", true},
      {"usr/share/lumeta-openclash/web/", false},
      {"usr/share/lumeta-openclash/web", false},
      {"usr/share/lumeta-openclash/web/a/", false},
      {"usr/share/lumeta-openclash/other", false},
      {"./upgrade.json", false},
      {"usr/bin/../bin/lumeta-openclash", false},
      {"", false},
  };
  // Accepted names are the fixed files plus files below web/; a trailing slash, the web directory
  // itself, a leading "./" and a ".." element are all refused.
  for (const auto& c : cases) EXPECT_EQ(upgrade::acceptedEntryName(c.name), c.ok) << c.name;
}

TEST(UpgradeSpace, EnoughAndTooLittle) {
  EXPECT_TRUE(upgrade::upgradeSpace("/", 1).ok());
  // 2^62 bytes is far more than the root filesystem can have free, so this must fail with the
  // space message.
  auto st = upgrade::upgradeSpace("/", std::uint64_t(1) << 62);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(upgrade::errorText(st.error()), "可用空间不足，升级已停止");
  auto missing = upgrade::upgradeSpace("/nonexistent-upgrade-dir", 1);
  ASSERT_FALSE(missing.ok());
  // A path that does not exist is reported as a system error, not as too little space.
  EXPECT_EQ(missing.error().code, upgrade::ErrorCode::system);
}

// A package server on a loopback socket: answers each request from a scripted function.
class PackageServer {
 public:
  using Handler = std::function<void(net::ResponseWriter&, net::Request&)>;
  // Port 0 lets the kernel pick a free port; listen() runs before the serving thread starts, so
  // address() already has the real port when url() is called.
  explicit PackageServer(Handler h) : handler_(std::move(h)) {
    net::ServerOptions o;
    o.listen = "127.0.0.1:0";
    // The callback reaches handler_ through this, so the PackageServer must stay in place while it
    // serves.
    server_ = std::make_unique<net::HttpServer>(o, [this](net::ResponseWriter& w, net::Request& r) { handler_(w, r); });
    EXPECT_TRUE(server_->listen().ok());
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~PackageServer() {
    // Shutdown makes serve() return, so the join that follows can finish.
    server_->shutdown(1s);
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://" + server_->address() + path; }

 private:
  Handler handler_;
  std::unique_ptr<net::HttpServer> server_;
  std::thread thread_;
};

// A listener that answers every connection with the same raw bytes and closes it.
class RawServer {
 public:
  // Binding a zeroed port and reading it back with getsockname gives a free loopback port instead
  // of a fixed one that other tests could hold.
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // Reads until the blank line that ends the request headers, or end of input, so the answer
        // goes out only after the client has sent its request.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        std::size_t off = 0;
        while (off < answer_.size()) {
          // MSG_NOSIGNAL keeps a client that hangs up early from raising SIGPIPE in the test
          // process.
          ssize_t n = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
          if (n <= 0) break;
          off += static_cast<std::size_t>(n);
        }
        ::close(c);
      }
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Shutting down the listening socket makes the blocked accept fail, which ends the loop, so
    // this join returns.
    thread_.join();
  }
  // The path is ignored; every connection gets the same answer.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/p"; }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::string sha256Hex(const std::string& data) {
  auto d = base::sha256Digest(data);
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(d->data()), d->size()));
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = makeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call downloads to a fresh name, since the destination must not exist yet.
  upgrade::Status download(const std::string& url, const std::string& sha) {
    upgrade::updateRelease rel;
    rel.installUrl = url;
    rel.installSha256 = sha;
    dest_ = dir_ + "/update" + std::to_string(++n_) + ".tar.gz";
    return upgrade::downloadUpgrade(base::Context::background(), client_, dest_, rel);
  }

  net::HttpClient client_;
  std::string dir_, dest_;
  int n_ = 0;
};

TEST_F(Download, ChecksumAndSizeRules) {
  const std::string body = "package bytes " + std::string(100000, 'p');
  PackageServer srv([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/ok") {
      w.header().set("Content-Length", std::to_string(body.size()));
      w.write(body);
    } else if (r.path == "/missing") {
      w.writeHeader(404);
    }
  });
  // Answers written byte for byte: a declared length over the limit, and a body without a declared
  // length that runs one byte past it.
  RawServer declared("HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\nConnection: close\r\n\r\nxyz");
  RawServer endless("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string((32 << 20) + 1, 'z'));

  std::string sha = sha256Hex(body);
  // Upper-casing the expected digest checks that the comparison ignores hex case.
  std::string upper = base::toLowerASCII(sha);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto ok = download(srv.url("/ok"), upper);
  ASSERT_TRUE(ok.ok()) << upgrade::errorText(ok.error());
  EXPECT_EQ(readFile(dest_), body);
  struct stat st {};
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  // The downloaded file ends up readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string wrong = sha;
  // Changes one hex digit so the digest always differs: '0' becomes '1', anything else becomes
  // '0'.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  struct Case {
    const char* path;
    std::string sha;
    const char* message;
  } cases[] = {
      {"/ok", wrong, "升级包校验失败，未执行安装"},
      {"/missing", sha, "升级包响应无效或超过大小限制"},
      {"declared", sha, "升级包响应无效或超过大小限制"},
      {"endless", sha, "升级包下载不完整或过大"},
  };
  for (const auto& c : cases) {
    // "declared" and "endless" are not paths; they select the two raw servers.
    std::string url = std::string(c.path) == "declared" ? declared.url()
                      : std::string(c.path) == "endless" ? endless.url()
                                                         : srv.url(c.path);
    auto st2 = download(url, c.sha);
    ASSERT_FALSE(st2.ok()) << c.path;
    EXPECT_EQ(upgrade::errorText(st2.error()), c.message) << c.path;
  }

  // The destination must not exist yet.
  std::string existing = dir_ + "/existing";
  writeFile(existing, "old");
  upgrade::updateRelease rel;
  rel.installUrl = srv.url("/ok");
  rel.installSha256 = sha;
  auto again = upgrade::downloadUpgrade(base::Context::background(), client_, existing, rel);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code, upgrade::ErrorCode::file_operation);
  // The existing file keeps its contents, so the refused download did not overwrite it.
  EXPECT_EQ(readFile(existing), "old");

  auto bad = download("not a url", sha);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(upgrade::errorText(bad.error()), "升级下载地址无效");
  // Port 1 on loopback normally has no listener, so the connection is expected to be refused.
  auto refused = download("http://127.0.0.1:1/x", sha);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(upgrade::errorText(refused.error()), "升级包下载失败，请检查网络");
}

}  // namespace
