// Fuzz target for the decrypted configuration payload ("Authentication" marker, "hosts", the
// secure-gateway block) and the endpoint normalisation it applies to every host. Properties: a
// decoded snapshot lists normalised HTTPS endpoints without duplicates, and normalising one again
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "base/util.h"
#include "fuzz_support.h"
#include "remote_config/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto decoded = remote_config::decodeRemoteConfigPayload(input, "LUMCFG");
  if (decoded.ok()) {
    fuzz::check(!decoded->Endpoints.empty());
    std::set<std::string> seen;
    for (const auto& e : decoded->Endpoints) {
      fuzz::check(seen.insert(e).second);
      auto again = remote_config::normalizeRemoteAPIEndpoint(e);
      fuzz::check(again && *again == e);
    }
  } else {
    fuzz::check(decoded.code() == remote_config::ErrorCode::payload ||
                decoded.code() == remote_config::ErrorCode::endpoints);
  }

  if (size <= 2048) {
    auto endpoint = remote_config::normalizeRemoteAPIEndpoint(input);
    if (endpoint) {
      fuzz::check(base::startsWith(*endpoint, "https://"));
      auto again = remote_config::normalizeRemoteAPIEndpoint(*endpoint);
      fuzz::check(again && *again == *endpoint);
    }
  }
  return 0;
}
