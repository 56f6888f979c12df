#include "upgrade/job.h"

#include "base/files.h"
#include "base/json.h"

namespace upgrade {

std::string jobPath(const std::string& dataDir) {
  return base::joinPath(base::joinPath(dataDir, "upgrade"), "current.json");
}

bool jobBusy(const std::string& jobFile) {
  auto data = base::readFileLimited(jobFile, 1 << 20);
  if (!data) return false;
  auto job = base::json::parse(*data);
  if (!job || !job->isObject()) return false;
  const base::json::Value* phase = job->find("phase");
  std::string p = phase && phase->isString() ? phase->text() : "";
  return !(p == "succeeded" || p == "failed" || p == "rolled_back" || p == "recovery_failed");
}

}  // namespace upgrade
