// Fuzz target for the checks of addresses that come from outside: subscription and update
// download URLs, panel endpoints from the configuration, the gateway address, the panel host that
// answers are redacted for, and update download addresses resolved against the manifest's URL.
// Properties: an accepted download URL is HTTPS with a host, no user information and no fragment text,
// and a literal address in it is public; an accepted gateway address is HTTPS under the endpoint.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/util.h"
#include "fuzz_support.h"
#include "net/subscription_client.h"
#include "remote_config/envelope.h"
#include "subscription_v2/client.h"
#include "upgrade/updates.h"
#include "xboard/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);

  auto checked = net::validateExternalURL(input);
  if (checked.ok()) {
    const auto& u = checked.url;
    fuzz::check(u.scheme() == "https" && u.has_authority() && !u.encoded_host().empty());
    fuzz::check(!u.has_userinfo() && u.encoded_fragment().empty());
    if (u.host_type() == boost::urls::host_type::ipv4 || u.host_type() == boost::urls::host_type::ipv6) {
      fuzz::check(!net::blockedProfileAddress(u.host_address()));
    }
    // What was accepted is accepted again as written.
    fuzz::check(net::validateExternalURL(u.buffer()).ok());
  }
  (void)net::blockedProfileAddress(input);

  auto endpoint = remote_config::normalizeRemoteAPIEndpoint(input);
  if (endpoint) {
    auto gateway = subscription_v2::buildSubscriptionV2Gateway(*endpoint, "/api/v2/secure");
    if (gateway.ok()) fuzz::check(base::startsWith(*gateway, *endpoint + "/"));
    const std::string host = xboard::endpointHost(*endpoint);
    fuzz::check(host == base::toLowerASCII(host));
  }
  auto gateway = subscription_v2::buildSubscriptionV2Gateway("https://panel.example:8443", input);
  if (gateway.ok()) fuzz::check(base::startsWith(*gateway, "https://panel.example:8443/"));
  (void)xboard::endpointHost(input);

  const std::string resolved = upgrade::resolveUpdateDownloadURL(input, "https://updates.example/a/manifest.json");
  if (!resolved.empty()) fuzz::check(net::validateExternalURL(resolved).ok());
  return 0;
}
