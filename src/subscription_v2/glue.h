// Connects the service to the secure gateway: the gateway settings from the remote configuration,
// the four secure operations with their "did the secure path run" answer, and the audit reason of
// a secure failure.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "subscription_v2/client.h"

namespace subscription_v2 {

// Fixed client labels sent to the gateway.
inline constexpr char kClientVersion[] = "0.8.97";
inline constexpr char kClientPlatform[] = "linux";

// The settings of a switched-on block in the raw payload; nullopt when there is none; the error
// "invalid_secure_config" when the block is malformed.
subscriptionV2Result<std::optional<subscriptionV2RemoteConfig>> parseSubscriptionV2RemoteConfig(
    const std::string& rawPayload);

// "" for no error; else the code ("subscription_v2_error" for other errors) with "_ref_" and the
// request reference when there is one.
std::string subscriptionV2AuditReason(const std::optional<subscriptionV2ProtocolError>& error);
// The error's StatusCode when it lies in 100..599, else 502.
int subscriptionV2AuditStatus(const subscriptionV2ProtocolError& error);

// The outcome of a `try` operation: whether the secure path ran, and its value or failure.
template <class T>
struct secureAttempt {
  bool ran = false;
  std::optional<T> value;
  std::optional<subscriptionV2ProtocolError> error;
};

}  // namespace subscription_v2
