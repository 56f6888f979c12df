// The endpoint-status cache behind /api/status: one probe run at a time, shared by every request
// that asks while it runs, and its result reused for 10 seconds.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "remote_config/status.h"

namespace remote_config {

class StatusCache {
 public:
  // Runs one probe of every endpoint (`force`: the configuration is fetched afresh).
  using ProbeFunc = std::function<apiStatusSnapshot(bool force)>;
  explicit StatusCache(ProbeFunc probe) : probe_(std::move(probe)) {}
  StatusCache(const StatusCache&) = delete;
  StatusCache& operator=(const StatusCache&) = delete;

  // The cached snapshot while fresh (never with `force`), else the result of the running probe or
  // of a new one. A forced request never takes the result of an unforced run. The error is the
  // context's when it ends first. Probes run on a thread of their own, which keeps running after
  // the request that started it ends: the cache must outlive every probe it starts.
  base::Result<apiStatusSnapshot> load(const base::Context& ctx, bool force);

 private:
  void run(base::Context signal, base::Context::CancelFunc fire, bool force);

  const ProbeFunc probe_;
  std::mutex mu_;
  // Guarded by mu_: the last snapshot, whether there is one, the running probe's completion
  // signal, and whether that run was forced.
  apiStatusSnapshot cache_;
  bool valid_ = false;
  std::optional<std::pair<base::Context, base::Context::CancelFunc>> running_;
  bool runningForced_ = false;
};

}  // namespace remote_config
