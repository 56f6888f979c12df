#include "audit/recorder.h"

#include <algorithm>

#include "audit/audit_log.h"
#include "base/util.h"

namespace audit {

namespace {
std::int64_t millisFrom(std::chrono::system_clock::time_point start, std::chrono::system_clock::time_point now) {
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}
}  // namespace

void LogRecorder::stage(const base::Context& ctx, const std::string& event, const std::string& reason, int status,
                        std::chrono::system_clock::time_point start) {
  if (!log_) return;
  auto now = std::chrono::system_clock::now();
  Record rec;
  rec.time = base::timeText(now);
  rec.requestID = ctx.value(base::kRequestIDKey);
  rec.event = event;
  rec.reason = reason;
  rec.status = status;
  rec.durationMS = millisFrom(start, now);
  rec.method = "SYSTEM";
  log_->write(rec);
}

void LogRecorder::recordAPIChildAttempt(const std::string& event, int index, const std::string& reason, int status,
                                        std::chrono::system_clock::time_point start) {
  if (!log_) return;
  auto now = std::chrono::system_clock::now();
  Record rec;
  rec.time = base::timeText(start);
  rec.event = event;
  rec.target = "api_endpoint_" + std::to_string(index + 1);
  rec.reason = reason;
  rec.status = status;
  rec.durationMS = millisFrom(start, now);
  rec.method = "SYSTEM";
  log_->write(rec);
}

}  // namespace audit
