// Fuzz target for the update manifest reader and the version rules (outside input: the manifest is
// decrypted from the update server's answer).
// Build: clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc -Ibuild/generated
//        tests/fuzz/upgrade_manifest_fuzz.cpp build/liblumeta_core.a -lboost_json -lboost_url -lyaml -lz
//        -larchive -ldl -o upgrade_manifest_fuzz
// Run:   ./upgrade_manifest_fuzz -max_total_time=60 -max_len=4096
//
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
