// Fuzz target for the update manifest reader and the version rules (outside input: the manifest is
// decrypted from the update server's answer).
// Besides crashes it checks: a published release has a valid version and title and notes within
// their limits; a version compares equal to itself; a resolved address is empty or HTTPS.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/util.h"
#include "upgrade/updates.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = upgrade::parseUpdateManifest(text, upgrade::kPackageKey, "MARKER");
  if (r.ok() && r->state == "checked") {
    const auto& rel = r->release;
    if (!upgrade::versionParts(rel.version) || rel.title.size() > upgrade::kMaxTitleBytes ||
        rel.releaseNotesHtml.size() > upgrade::kMaxNotesBytes) {
      std::abort();
    }
  }
  std::string_view head = text.substr(0, 100);
  if (upgrade::versionParts(head) && upgrade::compareVersions(head, head) != 0) std::abort();
  std::string resolved = upgrade::resolveUpdateDownloadURL(text, "https://updates.example/a/manifest.json");
  if (!resolved.empty() && !base::startsWith(resolved, "https://")) std::abort();
  return 0;
}
