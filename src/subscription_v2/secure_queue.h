// The per-account queue of secure-gateway operations: each account's operations run one after
// another, in the order they were queued.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"

namespace subscription_v2 {

// Thread-safe: the map of queue tails is guarded by mu_.
class SecureQueue {
 public:
  using ReleaseFunc = std::function<void()>;
  // Takes the account's place at the end of its queue. Returns the signal of the operation before
  // it (nullopt when there is none) and the release that lets the next one run; the release may be
  // called more than once and from any thread.
  std::pair<std::optional<base::Context>, ReleaseFunc> enqueue(const std::string& email);
  // Runs `op` on a thread of its own, behind the account's earlier operations.
  void runInBackground(const std::string& email, std::function<void()> op);

 private:
  std::mutex mu_;
  std::map<std::string, base::Context> tails_;  // account key -> signal of its latest operation; guarded by mu_
};

// Waits for the previous operation of the queue, or for the context to end. On the latter the
// release waits in the background, so that operations queued later still run in order; false then.
bool waitSecureOperation(const base::Context& ctx, const std::optional<base::Context>& previous,
                         const SecureQueue::ReleaseFunc& release);

}  // namespace subscription_v2
