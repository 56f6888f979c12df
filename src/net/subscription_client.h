// The outbound client for downloads from outside hosts named by the panel or a manifest
// (subscription profiles, update packages): it connects only to public addresses, follows at most
// two redirects and only to HTTPS URLs on hosts that are not local.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "net/http_client.h"

namespace net {

// The refusal of the dial step, exactly this text.
inline constexpr char kAddressNotPublic[] = "subscription address is not public";
// The refusal of a third redirect, exactly this text.
inline constexpr char kTooManyRedirects[] = "too many redirects";

// True for an address (IPv4 dotted or IPv6 text, without brackets or zone) that a download must not
// reach: absent or invalid, unspecified, loopback, private, link-local unicast, multicast (link-local
// multicast included). An IPv4-mapped IPv6 address is judged as its IPv4 address.
bool blockedProfileAddress(std::string_view address);

enum class ExternalURLError {
  none,
  invalid,         // "invalid URL": no parse, no host name, user information, or a fragment
  https_required,  // "HTTPS URL required"
  local,           // "local URL is not allowed": an address literal that blockedProfileAddress refuses
};
const char* externalURLErrorText(ExternalURLError e);

struct ExternalURL {
  ExternalURLError error = ExternalURLError::none;
  boost::urls::url url;  // the parsed URL with its scheme in lower case; set when error is none
  bool ok() const { return error == ExternalURLError::none; }
};

// Checks a URL from outside before anything is sent to it: white space around it is ignored, the
// scheme must be https, and a host given as an address literal must be public. Host names are not
// resolved here; the client's dial step vets their addresses.
ExternalURL validateExternalURL(std::string_view text);

// The client for subscription and update downloads: dial 8 s, TLS handshake 8 s, TCP keep-alive
// 30 s, response headers 15 s, idle connections kept 30 s and at most 8, HTTP/2 offered, no proxy
// (whatever the environment says), `overallTimeout` for the whole exchange. Every address a host
// resolves to is vetted with blockedProfileAddress before any connection is made, and the client
// connects only to the vetted ones. When a redirect is about to be followed after 3 requests it
// fails with kTooManyRedirects; otherwise the target must pass validateExternalURL.
std::unique_ptr<HttpClient> newSubscriptionClient(std::chrono::milliseconds overallTimeout);

// The client's redirect rule on its own (the per-hop check of newSubscriptionClient).
base::Status subscriptionRedirectCheck(const RedirectHop& hop);

}  // namespace net
