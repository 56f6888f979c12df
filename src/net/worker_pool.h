// Threads for blocking work: created on demand up to a maximum, each with a given stack, ended
// after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace net {

class WorkerPool {
 public:
  // Idle threads end after this long without work.
  static constexpr std::chrono::seconds kIdleExit{20};

  WorkerPool(std::size_t maxThreads, std::size_t stackBytes);
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a pool thread; tasks beyond the thread maximum wait in order. Dropped after stop().
  void submit(std::function<void()> task);
  // Drops queued tasks and waits until every thread has finished its current task.
  void stop();

 private:
  bool spawn();  // called with mu_ held
  static void* threadMain(void* self);
  void loop();

  std::mutex mu_;  // guards everything below but the two constants
  std::condition_variable cv_;
  std::condition_variable doneCv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;
  bool stop_ = false;
  const std::size_t max_;
  const std::size_t stack_;
};

}  // namespace net
