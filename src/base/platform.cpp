#include "base/platform.h"

#include "lumeta/settings.h"

namespace base {

namespace {
std::string& rootStorage() {
  static std::string root = lumeta::settings::kPlatformRoot;
  return root;
}
}  // namespace

const std::string& platformRoot() { return rootStorage(); }

std::string platformPath(const std::string& absolutePath) {
  std::string root = platformRoot();
  while (!root.empty() && root.back() == '/') root.pop_back();
  if (absolutePath.empty() || absolutePath[0] != '/') return root + "/" + absolutePath;
  return root + absolutePath;
}

void setPlatformRootForTests(const std::string& root) { rootStorage() = root; }

namespace {
std::string& versionStorage() {
  static std::string version = lumeta::settings::kVersion;
  return version;
}
}  // namespace

const std::string& buildVersion() { return versionStorage(); }

void setBuildVersionForTests(const std::string& version) { versionStorage() = version; }

}  // namespace base
