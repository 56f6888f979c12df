// Removal of secrets and of the panel's own address from panel answers before they reach the UI.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace xboard {

// True when the key, lower-cased and without "_", "-" and ".", is one of the 14 sensitive names
// (token, passwd, secret, apikey, cookie, authdata, password, devicekey, privatekey, accesstoken,
// refreshtoken, subscribeurl, authorization, subscriptionurl).
bool sensitiveResponseKey(std::string_view key);

// True when `host` (lower-case) is not empty and the text, lower-cased, contains it.
bool containsEndpointHost(std::string_view text, std::string_view host);

// The lower-cased host name of an endpoint base (no port, no IPv6 brackets); empty when the
// endpoint does not parse.
std::string endpointHost(std::string_view endpoint);

// The value with every member of a sensitive key left out at any depth and, when `host` (already
// lower-case) is not empty, every member whose lower-cased key contains the host left out and
// every string whose lower-cased text contains it emptied. Numbers keep their received text.
// Works on the value it is given (pass a copy to keep the original).
base::json::Value redactPayloadWithEndpointHost(base::json::Value value, std::string_view host);
base::json::Value redactPayloadForEndpoint(base::json::Value value, std::string_view endpoint);

}  // namespace xboard
