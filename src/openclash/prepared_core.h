// The node preparation core: while OpenClash is stopped, a private Clash core of the service's own
// (OpenClash's core executable on a reduced copy of the installed profile, bound to loopback, no
// proxy ports, a random controller secret) answers the calls that need nodes. The adapter
// (`openClash::nodeCall`) decides when it is used; this header holds its state and its pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "openclash/openclash.h"

namespace openclash {

// Largest profile the private core is built from.
inline constexpr std::size_t kPreparedProfileLimit = 16777216;
// Prefix of the private working directory in the system's temporary directory.
inline constexpr const char kPreparedDirPrefix[] = "lumeta-node-prepare-";

// Resolvers of the private core: plain DNS servers used to resolve the DNS-over-HTTPS hosts and
// node names, and the DNS-over-HTTPS servers themselves (the first on the first plain server).
inline constexpr const char* kPreparedDefaultNameservers[] = {"223.5.5.5", "119.29.29.29"};
inline constexpr const char* kPreparedNameservers[] = {"https://223.5.5.5/dns-query", "https://doh.pub/dns-query"};

// The reduced configuration of the private core as YAML: the profile's nodes, groups, providers
// (remote and inline only) and a few connection settings, plus the core's own controller address
// ("127.0.0.1:PORT"), secret and mode ("global" stays, everything else runs as "rule"). Errors are
// messages for the UI.
base::Result<std::string> preparedConfiguration(std::string_view profile, const std::string& controllerAddress,
                                                const std::string& secret, const std::string& mode);
// The same, written to `out` as it is produced (nothing of it is usable after an error).
base::Status writePreparedConfiguration(std::ostream& out, std::string_view profile,
                                        const std::string& controllerAddress, const std::string& secret,
                                        const std::string& mode);

// The relative provider path of the private core for a provider name:
// "providers/" + the first 8 bytes of SHA-256(name) in hex + ".yaml"; empty when libcrypto is
// unavailable.
std::string preparedProviderPath(std::string_view name);

// The node listing the core API answers with: the controller's "/proxies" reply (JSON that passed
// the controller call's check) with the member "prepared" set, then a line feed, escaped as the web
// encoder escapes ("<", ">", "&", U+2028 and U+2029 as \u escapes). The reply is passed on as its
// bytes, the member spliced in before the closing brace and the few characters that need it escaped
// on the way, so that a listing of thousands of nodes is neither decoded into a tree nor copied
// as a whole.
// Only a reply whose top level already has a member "prepared" (or a member name written with
// escapes, which might be one) is decoded and encoded again, the member replaced.
class nodeListing {
 public:
  // nullopt when the reply is not a JSON object. The reply must outlive the listing.
  static std::optional<nodeListing> of(std::string_view reply, bool prepared);
  // The listing's length in bytes.
  std::size_t size() const { return size_; }
  // Hands the listing to `out` in order, in pieces; false once `out` has refused one.
  bool write(const std::function<bool(std::string_view)>& out) const;
  // The whole listing as one string.
  std::string text() const;

 private:
  nodeListing() = default;

  std::string_view reply_;
  std::size_t open_ = 0;    // offset of the opening brace
  std::size_t close_ = 0;   // offset of the closing brace
  std::size_t extra_ = 0;   // bytes the escapes add
  std::size_t size_ = 0;
  std::string_view insert_;  // the member as spliced in
  std::string rebuilt_;      // the listing encoded again, when it is
};

class idleTimer;

// One running private core. Every field but `done` and the process itself is guarded by the
// owning adapter's prepareMu.
struct preparedCore {
  std::shared_ptr<base::Process> command;
  // Ends once the process has exited (fired by a watcher thread).
  base::Context done = base::Context::background();
  std::string directory;
  std::array<std::uint8_t, 32> fingerprint{};
  std::shared_ptr<openClash> adapter;
  std::unique_ptr<idleTimer> idle;
  std::uint64_t idleGeneration = 0;

  preparedCore();
  ~preparedCore();
  preparedCore(const preparedCore&) = delete;
  preparedCore& operator=(const preparedCore&) = delete;
};

// Operating-system side of the private core (prepared_process_linux.cpp). Errors are the messages
// of the step that failed.

// A free TCP port on 127.0.0.1, taken by binding port 0 and closing the listener again.
base::Result<int> reservePreparedPort();
// A fresh private directory (mode 0700) in $TMPDIR, else /tmp, named with kPreparedDirPrefix.
base::Result<std::string> makePreparedDirectory();
// Creates the new file `path` (mode 0600) and lets `produce` write it. A file that cannot be
// created or written gives "节点准备配置写入失败"; otherwise the producer's own error, if any.
base::Status writePreparedFile(const std::string& path, const std::function<base::Status(std::ostream&)>& produce);
// Starts `executable -d DIR -f DIR/config.yaml` with standard output and standard error going to a
// new DIR/prepare.log (mode 0600); the process gets SIGKILL when the service dies. Returns the
// process and a context that ends when it has exited.
struct preparedProcess {
  std::shared_ptr<base::Process> process;
  base::Context done = base::Context::background();
};
base::Result<preparedProcess> startPreparedProcess(const std::string& executable, const std::string& directory);
// Removes the private directory with all its content (the core may have added provider files).
void removePreparedDirectory(const std::string& directory);

}  // namespace openclash
