#include "net/worker_pool.h"

#include <limits.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>

#include "base/util.h"

namespace net {

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t stackBytes)
    : max_(std::max<std::size_t>(1, maxThreads)), stack_(std::max<std::size_t>(stackBytes, PTHREAD_STACK_MIN)) {}

void WorkerPool::submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stop_) return;
  queue_.push_back(std::move(task));
  // Every waiting thread takes one task; more tasks than waiters need another thread.
  if (queue_.size() > idle_ && live_ < max_) {
    if (spawn()) return;
    if (live_ == 0) base::logf("http: cannot start a handler thread; the request waits");
  }
  bool wake = idle_ > 0;
  lk.unlock();  // the woken thread must not block on the lock still held here
  if (wake) cv_.notify_one();
}

void WorkerPool::stop() {
  std::deque<std::function<void()>> dropped;
  std::unique_lock lk(mu_);
  stop_ = true;
  dropped.swap(queue_);
  cv_.notify_all();
  lk.unlock();
  dropped.clear();
  lk.lock();
  doneCv_.wait(lk, [&] { return live_ == 0; });
}

bool WorkerPool::spawn() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &WorkerPool::threadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  ++live_;
  return true;
}

void* WorkerPool::threadMain(void* self) {
  pthread_setname_np(pthread_self(), "http-worker");
  static_cast<WorkerPool*>(self)->loop();
  return nullptr;
}

void WorkerPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    bool timedOut = false;
    while (queue_.empty() && !stop_ && !timedOut) {
      ++idle_;
      timedOut = cv_.wait_for(lk, kIdleExit) == std::cv_status::timeout;
      --idle_;
    }
    if (stop_ || queue_.empty()) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    task();
    task = nullptr;
    lk.lock();
  }
  bool last = --live_ == 0;
  if (last) doneCv_.notify_all();
  bool idleExit = last && !stop_;
  lk.unlock();
#ifdef __GLIBC__
  // The last thread leaving for lack of work hands the memory freed by the handlers back to
  // the system, so that an idle service stays small.
  if (idleExit) malloc_trim(0);
#else
  (void)idleExit;
#endif
}

}  // namespace net
