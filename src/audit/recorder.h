// The narrow interface through which subsystems add system records to the operations log.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"

namespace audit {

class Log;

class Recorder {
 public:
  virtual ~Recorder() = default;
  // One step of a request's work: the request ID comes from `ctx`; the duration is measured from
  // `start` to now (never negative).
  virtual void stage(const base::Context& ctx, const std::string& event, const std::string& reason, int status,
                     std::chrono::system_clock::time_point start) = 0;
  // One attempt at the panel endpoint number `index` (0-based; the record's target counts from 1).
  virtual void recordAPIChildAttempt(const std::string& event, int index, const std::string& reason, int status,
                                     std::chrono::system_clock::time_point start) = 0;
};

// A recorder writing to `log`; writes nothing while `log` is null. `*log` must outlive it.
class LogRecorder final : public Recorder {
 public:
  explicit LogRecorder(Log* log = nullptr) : log_(log) {}
  void setLog(Log* log) { log_ = log; }
  void stage(const base::Context& ctx, const std::string& event, const std::string& reason, int status,
             std::chrono::system_clock::time_point start) override;
  void recordAPIChildAttempt(const std::string& event, int index, const std::string& reason, int status,
                             std::chrono::system_clock::time_point start) override;

 private:
  Log* log_;
};

}  // namespace audit
