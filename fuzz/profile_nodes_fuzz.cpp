// Fuzz target for the node listing of an installed profile (libyaml events, anchors, aliases and
// merge keys).
// Besides crashes it checks what the nodes page relies on: every listed name is non-blank, at most
// 1024 bytes and listed once, every type at most 64 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "base/util.h"
#include "profile/profile_nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = profile::subscriptionNodesOf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) {
    if (r.error().code != profile::ErrorCode::nodes_invalid_format) std::abort();
    return 0;
  }
  std::set<std::string> seen;
  for (const auto& n : r->nodes) {
    if (n.name.size() > 1024 || n.type.size() > 64 || base::trimSpace(n.name).empty()) std::abort();
    if (!seen.insert(n.name).second) std::abort();
  }
  return 0;
}
