#include "audit/recent.h"

#include <algorithm>

#include "audit/record.h"
#include "base/util.h"

namespace audit {

namespace {

// The longest line the recent view reads, and how many entries it shows.
constexpr std::size_t kMaxLineBytes = 65536;
constexpr std::size_t kRecentEntries = 300;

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

base::json::Value toJSON(const RecentEntry& e) {
  auto v = base::json::Value::record();
  v.set("time", e.time);
  v.set("level", e.level);
  v.set("source", e.source);
  v.set("message", e.message);
  return v;
}

std::vector<RecentEntry> recentEntries(std::string_view data) {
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
