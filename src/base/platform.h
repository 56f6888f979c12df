// Every fixed router path (/etc/openclash, init scripts, core paths, the upgrade's install root)
// goes through platformPath(), which puts the build-time platform root in front.
#pragma once

#include <string>

namespace base {

// The platform root: the build-time setting, unless a test executable replaced it at start.
const std::string& platformRoot();
// platformRoot() joined with an absolute router path, e.g. "/etc/openclash".
std::string platformPath(const std::string& absolutePath);
// Only the test executable calls this, before anything else runs.
void setPlatformRootForTests(const std::string& root);

// The build version: the build-time setting, unless the test executable replaced it at start.
const std::string& buildVersion();
// Only the test executable calls this, before anything else runs.
void setBuildVersionForTests(const std::string& version);

}  // namespace base
