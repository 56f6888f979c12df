// One published release of a package, as the update manifest lists it and as an upgrade job keeps
// it.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace upgrade {

// The only package format the web upgrade installs.
inline constexpr char kInstallFormat[] = "lumeta-business-v1";

struct updateRelease {
  std::string installUrl;
  std::string installSha256;
  std::string installFormat;
  std::string downloadUrl;
  bool enabled = false;
  std::string version;
  std::string title;
  std::string releaseNotesHtml;
};

// Members in the order of the record; the first four are left out when empty.
base::json::Value encodeRelease(const updateRelease& r);
// Members matched exactly or without regard to ASCII case; unknown members ignored; null gives an
// empty release. nullopt when the value is not an object or a member has the wrong type.
std::optional<updateRelease> decodeRelease(const base::json::Value& v);

// A string member of the upgrade files: absent or null leaves `out` alone; another kind fails.
bool stringMember(const base::json::Value& obj, const char* name, std::string& out);

}  // namespace upgrade
