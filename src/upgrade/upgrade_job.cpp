// The upgrade job file as far as the rest of the service needs it: where it lives and whether a job
// is still running.
#include "base/files.h"
#include "base/json.h"
#include "service/server.h"

namespace service {

std::string server::upgradePath() const { return base::joinPath(base::joinPath(dataDir, "upgrade"), "current.json"); }

bool server::upgradeBusy() {
  auto data = base::readFileLimited(upgradePath(), 1 << 20);
  if (!data) return false;
  auto job = base::json::parse(*data);
  if (!job || !job->isObject()) return false;
  const base::json::Value* phase = job->find("phase");
  std::string p = phase && phase->isString() ? phase->text() : "";
  return !(p == "succeeded" || p == "failed" || p == "rolled_back" || p == "recovery_failed");
}

}  // namespace service
