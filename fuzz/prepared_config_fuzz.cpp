// Fuzz target for the reduction of a subscription profile (YAML) to the private core's
// configuration: nodes, groups, providers and a few settings, plus the controller's address,
// secret and mode. Properties: a reduced configuration carries the controller address; when the
// profile's nodes can be listed, the reduced configuration lists the same nodes; streaming and
// whole production agree.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "openclash/yaml_reduce.h"
#include "profile/profile_nodes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view profile = fuzz::text(data, size);
  auto reduced = openclash::preparedConfiguration(profile, "127.0.0.1:9090", "fuzz-secret", "rule");
  std::ostringstream streamed;
  auto status = openclash::writePreparedConfiguration(streamed, profile, "127.0.0.1:9090", "fuzz-secret", "rule");
  fuzz::check(reduced.ok() == status.ok());
  if (!reduced.ok()) return 0;
  fuzz::check(streamed.str() == *reduced);
  fuzz::check(reduced->find("127.0.0.1:9090") != std::string::npos);
  auto before = profile::subscriptionNodesOf(profile);
  if (!before.ok()) return 0;
  auto after = profile::subscriptionNodesOf(*reduced);
  fuzz::check(after.ok() && after->nodes.size() == before->nodes.size());
  for (std::size_t i = 0; i < before->nodes.size(); ++i) {
    fuzz::check(after->nodes[i].name == before->nodes[i].name && after->nodes[i].type == before->nodes[i].type);
  }
  return 0;
}
