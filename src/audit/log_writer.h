// The operations log's writer: appends lines to the current file, strictly ordered and on stable
// storage before a write returns, rotating the file by size into four older generations.
// Concurrent writers share one write and fsync (group commit).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace audit {

// Older generations beside the current file: path.1 (newest) to path.4 (oldest).
inline constexpr int kGenerations = 4;
// The file of generation `n` (0 is the current file).
std::string generationPath(const std::string& path, int n);
// How many bytes a reader takes from one generation of a log of `maxBytes`: the limit plus some
// slack for the last record written before a rotation.
std::int64_t readLimit(std::int64_t maxBytes);
// "OP PATH: strerror(e)".
base::Error sysError(std::string_view op, const std::string& path, int e);

class LogWriter {
 public:
  LogWriter(std::string path, std::int64_t maxBytes);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Appends one line (with its line feed); returns once it is on stable storage.
  base::Status write(std::string_view line);
  // Appends one line without waiting: `then` runs, on the writer's own thread, once the line is on
  // stable storage or has been dropped after an error (reported on the process log as
  // "audit_write_failed: ..."). Lines of writeThen() and write() keep the order of the calls.
  void writeThen(std::string line, std::function<void()> then);
  // Returns once no writeThen() line is outstanding: each has had its `then` run and released
  // (with whatever it holds).
  void drain();
  // The file step of write() for one line, outside the group commit: directory, rotation, append,
  // fsync. Takes fileMutex() itself.
  base::Status append(std::string_view line);

  // Held while a batch is appended (rotation included); a reader holds it while it reads, so that
  // it never sees a half-done rotation. Always the innermost lock of the service.
  std::mutex& fileMutex() { return fileMu; }

 private:
  // A line waiting to be committed. A write() call waits on it (done); a writeThen() call leaves it
  // with the committer and is told through `then`.
  struct Waiter {
    std::string_view line;
    base::Status status;
    bool done = false;  // guarded by queueMu
    std::string owned;  // the line of a writeThen() record
    std::function<void()> then;
  };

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
  std::size_t unreleased = 0;  // writeThen() lines whose `then` has not yet run and been freed
  bool stopping = false;
  std::thread committer;

  void closeFile();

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

}  // namespace audit
