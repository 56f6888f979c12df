#include "audit/log_writer.h"

#include <pthread.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/util.h"

namespace audit {

namespace {

// Slack over maxBytes that a reader accepts.
constexpr std::int64_t kReadSlack = 65536;

}  // namespace

base::Error sysError(std::string_view op, const std::string& path, int e) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(std::strerror(e));
  return base::err(std::move(text));
}

std::string generationPath(const std::string& path, int n) { return n == 0 ? path : path + "." + std::to_string(n); }

std::int64_t readLimit(std::int64_t maxBytes) {
  if (maxBytes < 0) return kReadSlack;
  if (maxBytes > std::numeric_limits<std::int64_t>::max() - kReadSlack) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return maxBytes + kReadSlack;
}

LogWriter::LogWriter(std::string p, std::int64_t m) : path(std::move(p)), dir(base::dirName(path)), maxBytes(m) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard q(queueMu);
    stopping = true;
  }
  committerCv.notify_all();
  if (committer.joinable()) committer.join();
  closeFile();
}

void LogWriter::closeFile() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

base::Status LogWriter::write(std::string_view line) {
  Waiter w;
  w.line = line;
  commit(w);
  return w.status;
}

void LogWriter::writeThen(std::string line, std::function<void()> then) {
  auto w = std::make_unique<Waiter>();
  w->owned = std::move(line);
  w->line = w->owned;
  w->then = then ? std::move(then) : [] {};
  enqueueDetached(std::move(w));
}

base::Status LogWriter::append(std::string_view line) {
  Waiter w;
  w.line = line;
  std::vector<Waiter*> one{&w};
  std::lock_guard f(fileMu);
  appendBatch(one);
  return w.status;
}

void LogWriter::commit(Waiter& w) {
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
void LogWriter::leadOnce(std::unique_lock<std::mutex>& q) {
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
    std::size_t released = finished.size();
    finished.clear();
    q.lock();
    unreleased -= released;
    queueCv.notify_all();
  }
}

void LogWriter::drain() {
  std::unique_lock q(queueMu);
  queueCv.wait(q, [this] { return unreleased == 0; });
}

void LogWriter::enqueueDetached(std::unique_ptr<Waiter> w) {
  std::unique_lock q(queueMu);
  queue.push_back(w.release());
  ++detached;
  ++unreleased;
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
void LogWriter::committerLoop() {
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
base::Status LogWriter::inspectCurrent(bool* exists, std::int64_t* size) {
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

base::Status LogWriter::rotate() {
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

base::Status LogWriter::openCurrent(bool create) {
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
base::Status LogWriter::flushRun() {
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
void LogWriter::appendBatch(const std::vector<Waiter*>& batch) {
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

}  // namespace audit
