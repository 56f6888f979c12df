// The upgrade job file as far as the rest of the service needs it: where it lives and whether a job
// is still running.
#pragma once

#include <string>

namespace upgrade {

// <dataDir>/upgrade/current.json
std::string jobPath(const std::string& dataDir);
// True while the job file names a phase other than a final one ("succeeded", "failed",
// "rolled_back", "recovery_failed"); false when there is no readable job.
bool jobBusy(const std::string& jobFile);

}  // namespace upgrade
