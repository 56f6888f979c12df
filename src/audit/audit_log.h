// The operations log: one JSON line per record, size rotation into four older generations, appends
// ordered and durable before write() returns (concurrent writers share one write and fsync).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/export.h"
#include "audit/log_writer.h"
#include "audit/recent.h"
#include "audit/record.h"
#include "base/json.h"
#include "base/result.h"

namespace audit {

class Log {
 public:
  Log(std::string path, std::int64_t maxBytes);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t maxBytes() const { return maxBytes_; }

  // Appends one record; returns once it is on stable storage. Never fails towards the caller:
  // errors go to the process log as "audit_write_failed: ..." and the record is dropped.
  void write(const Record& r);
  // Appends one record without waiting: `then` runs, on the log's own thread, once the record is
  // on stable storage (or, after an error reported as for write(), has been dropped). Records of
  // writeThen() and write() keep the order of the calls.
  void writeThen(const Record& r, std::function<void()> then);
  // Returns once the `then` of every writeThen() so far has run and been released.
  void drain() { writer_->drain(); }
  // The file step of write() for one encoded line (with its line feed): directory, rotation,
  // append, fsync. Takes the log's lock itself (write() commits its batches under the same lock).
  base::Status append(std::string_view line);

  // Every retained generation, oldest first, as a ZIP archive with the one Deflate entry
  // "operations.jsonl". Errors: "audit_file_invalid", "audit_read_failed", or the file system's.
  base::Result<std::string> exportSnapshot();
  // The last 300 records of the current file as display entries, oldest first.
  std::vector<RecentEntry> recent();

 private:
  std::string path_;
  std::int64_t maxBytes_;
  std::unique_ptr<LogWriter> writer_;
};

}  // namespace audit
