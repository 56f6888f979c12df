// The recent view of the operations log: the last records of the current file as display entries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace audit {

// One entry of the recent-log view.
struct RecentEntry {
  std::string time, level, source, message;
};
base::json::Value toJSON(const RecentEntry& e);

// The last 300 records of `data` (the log file's text) as display entries, oldest first. Lines are
// taken in file order up to the first one of 64 KiB or more; lines that do not decode are skipped.
std::vector<RecentEntry> recentEntries(std::string_view data);

}  // namespace audit
