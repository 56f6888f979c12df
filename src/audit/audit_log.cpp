#include "audit/audit_log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <pthread.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/util.h"

namespace audit {

namespace {

// Older generations beside the current file: path.1 (newest) to path.4 (oldest).
constexpr int kGenerations = 4;
// Slack over maxBytes that a reader accepts, and the longest line the recent view reads.
constexpr std::int64_t kReadSlack = 65536;
constexpr std::size_t kMaxLineBytes = 65536;
constexpr std::size_t kRecentEntries = 300;

base::Error sysError(std::string_view op, const std::string& path, int e) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(e));
  return base::err(std::move(text));
}

std::string generationPath(const std::string& path, int n) {
  return n == 0 ? path : path + "." + std::to_string(n);
}

std::int64_t readLimit(std::int64_t maxBytes) {
  if (maxBytes < 0) return kReadSlack;
  if (maxBytes > std::numeric_limits<std::int64_t>::max() - kReadSlack) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return maxBytes + kReadSlack;
}

}  // namespace

base::json::Value toJSON(const RecentEntry& e) {
  auto v = base::json::Value::record();
  v.set("time", e.time);
  v.set("level", e.level);
  v.set("source", e.source);
  v.set("message", e.message);
  return v;
}

namespace {

RecentEntry recentEntry(const Record& r) {
  RecentEntry e;
  e.time = r.time;
  e.level = r.status < 400 ? "info" : "error";
  e.source = r.event;
  std::string subject;
  subject.append(r.target).append(" ").append(r.group).append(" ").append(r.node).append(" ").append(r.mode);
  // "%s %s · HTTP %d · %d ms · %s"; the separators hold U+00B7 MIDDLE DOT.
  std::string& m = e.message;
  m = base::trimSpace(subject);
  m.append(" ").append(r.reason).append(" \xC2\xB7 HTTP ");
  m.append(std::to_string(r.status));
  m.append(" \xC2\xB7 ");
  m.append(std::to_string(r.durationMS));
  m.append(" ms \xC2\xB7 ").append(r.requestID);
  return e;
}

}  // namespace

// A line waiting to be committed. A write() call waits on it (done); a writeThen() call leaves it
// with the committer and is told through `then`.
struct Waiter {
  std::string_view line;
  base::Status status;
  bool done = false;  // guarded by Impl::queueMu
  std::string owned;  // the line of a writeThen() record
  std::function<void()> then;
};

struct Log::Impl {
  std::string path;
  std::string dir;
  std::int64_t maxBytes;

  // The log's lock: held while a batch is appended (rotation included) and while a reader reads,
  // so readers never see a half-done rotation. Always the innermost lock of the service.
  std::mutex fileMu;
  // Current file kept open between batches (guarded by fileMu); dev/ino tell whether `path`
  // still names it.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string buf;               // lines of the current run, written with one write()
  std::vector<std::size_t> run;  // indices of those lines in the batch

  // Group commit: writers queue here; one of them at a time leads and commits the whole queue.
  // A write() caller leads when nobody does; lines of writeThen() callers, who do not wait, are
  // committed by the committer thread, or by a write() leader that finds them queued.
  std::mutex queueMu;
  std::condition_variable queueCv;
  std::condition_variable committerCv;
  std::vector<Waiter*> queue;
  std::vector<Waiter*> leaderBatch;  // owned by the current leader
  bool leading = false;
  std::size_t detached = 0;  // writeThen() lines queued and not yet committed
  bool stopping = false;
  std::thread committer;

  Impl(std::string p, std::int64_t m) : path(std::move(p)), dir(base::dirName(path)), maxBytes(m) {}
  ~Impl() {
    {
      std::lock_guard q(queueMu);
      stopping = true;
    }
    committerCv.notify_all();
    if (committer.joinable()) committer.join();
    closeFile();
  }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void commit(Waiter& w);
  void enqueueDetached(std::unique_ptr<Waiter> w);
  void leadOnce(std::unique_lock<std::mutex>& q);
  void committerLoop();
  void appendBatch(const std::vector<Waiter*>& batch);
  base::Status inspectCurrent(bool* exists, std::int64_t* size);
  base::Status rotate();
  base::Status openCurrent(bool create);
  base::Status flushRun();
};

void Log::Impl::commit(Waiter& w) {
  std::unique_lock q(queueMu);
  queue.push_back(&w);
  while (!w.done) {
    if (leading) {
      queueCv.wait(q);
      continue;
    }
    leadOnce(q);
  }
}

// Leads one batch: everything queued so far, in queue order, which is the order in the file.
// Called with queueMu held and nobody leading; returns with it held. Detached lines are told of
// their outcome, and freed, with the lock released.
void Log::Impl::leadOnce(std::unique_lock<std::mutex>& q) {
  leading = true;
  leaderBatch.clear();
  std::swap(queue, leaderBatch);
  q.unlock();
  {
    std::lock_guard f(fileMu);
    appendBatch(leaderBatch);
  }
  std::vector<std::unique_ptr<Waiter>> finished;
  q.lock();
  for (Waiter* b : leaderBatch) {
    if (b->then) {
      finished.emplace_back(b);
    } else {
      b->done = true;
    }
  }
  detached -= finished.size();
  leaderBatch.clear();
  leading = false;
  queueCv.notify_all();
  // Detached lines queued while this batch was written wait for the committer.
  if (detached > 0) committerCv.notify_one();
  if (!finished.empty()) {
    q.unlock();
    for (auto& b : finished) {
      if (!b->status) base::logLine("audit_write_failed: " + b->status.error());
      b->then();
    }
    finished.clear();
    q.lock();
  }
}

void Log::Impl::enqueueDetached(std::unique_ptr<Waiter> w) {
  std::unique_lock q(queueMu);
  queue.push_back(w.release());
  ++detached;
  if (!committer.joinable()) {
    try {
      committer = std::thread([this] { committerLoop(); });
    } catch (const std::system_error&) {
      // No thread for it: the caller commits, waiting like a write() would.
      base::logLine("audit: cannot start the committer thread; committing in the caller");
      while (detached > 0) {
        if (leading) {
          queueCv.wait(q);
        } else {
          leadOnce(q);
        }
      }
      return;
    }
  }
  // A leader that is busy takes the line with its next batch; only an idle committer needs waking.
  if (!leading) committerCv.notify_one();
}

// Commits detached lines that no write() leader takes, until the log is destroyed.
void Log::Impl::committerLoop() {
  pthread_setname_np(pthread_self(), "audit-commit");
  std::unique_lock q(queueMu);
  for (;;) {
    while (leading || (detached == 0 && !stopping)) {
      if (leading) {
        queueCv.wait(q);
      } else {
        committerCv.wait(q);
      }
    }
    if (detached == 0) return;  // stopping, and nothing left to commit
    leadOnce(q);
  }
}

// Finds whether the current file exists and its size, creating the directory when it is missing,
// and drops the kept descriptor when the path no longer names that file (removed or replaced).
base::Status Log::Impl::inspectCurrent(bool* exists, std::int64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) return sysError("stat", path, e);
    closeFile();
    auto made = base::makeDirs(dir, 0700);
    if (!made) return made;
    *exists = false;
    *size = 0;
    return {};
  }
  if (fd >= 0 && (st.st_dev != dev || st.st_ino != ino)) closeFile();
  *exists = true;
  *size = st.st_size;
  return {};
}

base::Status Log::Impl::rotate() {
  std::string oldest = generationPath(path, kGenerations);
  if (::unlink(oldest.c_str()) != 0 && errno != ENOENT) return sysError("remove", oldest, errno);
  for (int n = kGenerations - 1; n >= 1; --n) {
    std::string from = generationPath(path, n);
    std::string to = generationPath(path, n + 1);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      return sysError("rename", from, errno);
    }
  }
  std::string first = generationPath(path, 1);
  if (::rename(path.c_str(), first.c_str()) != 0) return sysError("rename", path, errno);
  return {};
}

base::Status Log::Impl::openCurrent(bool create) {
  int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (nfd < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(nfd, &st) != 0) {
    int e = errno;
    ::close(nfd);
    return sysError("stat", path, e);
  }
  if (create) {
    // A new file (or a rotation) changed the directory: make the entry durable too, or a crash
    // could lose records that write() already reported as stored.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0 || ::fsync(dfd) != 0) {
      int e = errno;
      if (dfd >= 0) ::close(dfd);
      ::close(nfd);
      return sysError("sync", dir, e);
    }
    ::close(dfd);
  }
  fd = nfd;
  dev = st.st_dev;
  ino = st.st_ino;
  return {};
}

// Writes the pending run into the open file and flushes it to stable storage.
base::Status Log::Impl::flushRun() {
  std::string_view data = buf;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fdatasync(fd) != 0) return sysError("sync", path, errno);
  return {};
}

// Appends the batch's lines in order with the outcome of appending each one alone: rotation is
// decided line by line. Lines bound for the same file are written together and flushed once.
void Log::Impl::appendBatch(const std::vector<Waiter*>& batch) {
  buf.clear();
  run.clear();
  bool known = false;  // whether `exists` and `size` reflect the file system
  bool exists = false;
  std::int64_t size = 0;

  // Writes the run; on failure every line of it fails and the descriptor is given up.
  auto finishRun = [&]() -> bool {
    if (run.empty()) return true;
    auto st = flushRun();
    if (!st) {
      for (std::size_t i : run) batch[i]->status = st;
      closeFile();
    }
    buf.clear();
    run.clear();
    return st.ok();
  };

  for (std::size_t i = 0; i < batch.size(); ++i) {
    std::string_view line = batch[i]->line;
    if (!known) {
      auto st = inspectCurrent(&exists, &size);
      if (!st) {
        batch[i]->status = st;
        continue;
      }
      known = true;
    }
    if (exists && size + static_cast<std::int64_t>(line.size()) > maxBytes) {
      if (!finishRun()) {
        known = false;
        --i;  // this line has not been tried yet; try it again against the file system
        continue;
      }
      closeFile();
      auto st = rotate();
      if (!st) {
        batch[i]->status = st;
        known = false;
        continue;
      }
      exists = false;
      size = 0;
    }
    if (fd < 0) {
      auto st = openCurrent(!exists);
      if (!st) {
        batch[i]->status = st;
        known = false;
        continue;
      }
      exists = true;
    }
    buf.append(line);
    run.push_back(i);
    size += static_cast<std::int64_t>(line.size());
  }
  if (!finishRun()) known = false;
}

Log::Log(std::string path, std::int64_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes), impl_(std::make_unique<Impl>(path_, maxBytes_)) {}

Log::~Log() = default;

void Log::write(const Record& r) {
  std::string line = encodeRecord(r);
  line.push_back('\n');
  Waiter w;
  w.line = line;
  impl_->commit(w);
  if (!w.status) base::logLine("audit_write_failed: " + w.status.error());
}

void Log::writeThen(const Record& r, std::function<void()> then) {
  auto w = std::make_unique<Waiter>();
  w->owned = encodeRecord(r);
  w->owned.push_back('\n');
  w->line = w->owned;
  w->then = std::move(then);
  if (!w->then) w->then = [] {};
  impl_->enqueueDetached(std::move(w));
}

base::Status Log::append(std::string_view line) {
  Waiter w;
  w.line = line;
  std::vector<Waiter*> one{&w};
  std::lock_guard f(impl_->fileMu);
  impl_->appendBatch(one);
  return w.status;
}

base::Result<std::string> Log::exportSnapshot() {
  std::string content;
  {
    std::lock_guard f(impl_->fileMu);
    const std::int64_t limit = readLimit(maxBytes_);
    for (int n = kGenerations; n >= 0; --n) {
      std::string p = generationPath(path_, n);
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return sysError("lstat", p, errno);
      }
      if (!S_ISREG(st.st_mode) || st.st_size > limit) return base::err("audit_file_invalid");
      // No symbolic link is followed even if one replaced the file since lstat.
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return base::err("audit_read_failed");
      std::size_t want = static_cast<std::size_t>(st.st_size);
      std::size_t start = content.size();
      content.resize(start + want);
      std::size_t got = 0;
      bool failed = false;
      while (got < want) {
        ssize_t r = ::read(fd, content.data() + start + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          failed = true;
          break;
        }
        got += static_cast<std::size_t>(r);
      }
      if (::close(fd) != 0 || failed) return base::err("audit_read_failed");
    }
  }
  return zipSingleEntry("operations.jsonl", content);
}

std::vector<RecentEntry> Log::recent() {
  std::string data;
  {
    std::lock_guard f(impl_->fileMu);
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const std::int64_t limit = readLimit(maxBytes_);
    std::int64_t total = 0;
    constexpr std::size_t kChunk = 64 * 1024;
    while (total < limit) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kChunk, limit - total));
      std::size_t start = data.size();
      data.resize(start + want);
      ssize_t r = ::read(fd, data.data() + start, want);
      if (r < 0 && errno == EINTR) {
        data.resize(start);
        continue;
      }
      if (r <= 0) {
        data.resize(start);
        break;  // end of file; a read error keeps what was read before it
      }
      data.resize(start + static_cast<std::size_t>(r));
      total += r;
    }
    ::close(fd);
  }

  // Lines in file order up to the first one too long to read.
  std::vector<std::string_view> lines;
  std::string_view rest = data;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::size_t len = nl == std::string_view::npos ? rest.size() : nl;
    if (len >= kMaxLineBytes) break;  // with its line feed it would not fit
    std::string_view line = rest.substr(0, len);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }

  // The last entries that decode, found from the end so that older lines are not decoded at all.
  std::vector<RecentEntry> out;
  for (auto it = lines.rbegin(); it != lines.rend() && out.size() < kRecentEntries; ++it) {
    auto r = decodeRecord(*it);
    if (r) out.push_back(recentEntry(*r));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace audit
