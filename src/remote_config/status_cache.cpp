#include "remote_config/status_cache.h"

#include <thread>

namespace remote_config {

base::Result<apiStatusSnapshot> StatusCache::load(const base::Context& ctx, bool force) {
  for (;;) {
    base::Context signal = base::Context::background();
    bool runForced;
    {
      std::lock_guard lk(mu_);
      if (!force && valid_ && std::chrono::steady_clock::now() - cache_.checked < std::chrono::seconds(10))
        return cache_;
      if (running_) {
        signal = running_->first;
        runForced = runningForced_;
      } else {
        auto started = base::Context::withCancel(base::Context::background());
        base::Context sig = started.first;
        base::Context::CancelFunc fire = started.second;
        running_.emplace(sig, fire);
        runningForced_ = force;
        runForced = force;
        signal = sig;
        std::thread([this, sig, fire, force] { run(sig, fire, force); }).detach();
      }
    }
    // Wait for the run or for the request to end, whichever comes first.
    auto [either, cancelEither] = base::Context::withCancel(ctx);
    auto reg = signal.onDone(cancelEither);
    either.wait();
    if (!signal.done()) return ctx.toError();
    // A forced request never takes the result of an unforced run: it waits for a forced one next.
    if (force && !runForced) continue;
    // Otherwise the run this request waited for answers it, even when it took 10 seconds or more
    // (looping back would find that result stale already and start run after run).
    std::lock_guard lk(mu_);
    return cache_;
  }
}

void StatusCache::run(base::Context signal, base::Context::CancelFunc fire, bool force) {
  apiStatusSnapshot snap = probe_(force);
  {
    std::lock_guard lk(mu_);
    cache_ = std::move(snap);
    valid_ = true;
    if (running_ && running_->first.state() == signal.state()) {
      running_.reset();
      runningForced_ = false;
    }
  }
  fire();
}

}  // namespace remote_config
