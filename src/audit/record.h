// One operations-log record and its line form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace audit {

struct Record {
  std::string group;
  std::string node;
  std::string mode;
  std::map<std::string, std::uint64_t> metrics;
  std::string time;
  std::string requestID;
  std::string event;
  std::string target;
  std::string method;
  int status = 0;
  std::int64_t durationMS = 0;
  std::string clientIP;
  std::string reason;
};

// The record as one JSON line (without the line feed), members in the record's order.
std::string encodeRecord(const Record& r);
// Reads a line back; nullopt when it is not a record.
std::optional<Record> decodeRecord(std::string_view line);

}  // namespace audit
