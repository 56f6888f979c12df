// The per-account queue of secure operations: order per account, independence between accounts,
// and a waiter that gives up without breaking the order of the ones behind it.
#include "subscription_v2/secure_queue.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using base::Context;
using subscription_v2::SecureQueue;

TEST(SecureQueue, OperationsOfOneAccountFollowEachOther) {
  SecureQueue q;
  auto [firstPrev, releaseFirst] = q.enqueue("User@Example.com");
  EXPECT_FALSE(firstPrev.has_value());
  // The same account, written differently, queues behind; another account does not.
  auto [secondPrev, releaseSecond] = q.enqueue("  user@example.com ");
  ASSERT_TRUE(secondPrev.has_value());
  EXPECT_FALSE(secondPrev->done());
  auto [otherPrev, releaseOther] = q.enqueue("other@example.com");
  EXPECT_FALSE(otherPrev.has_value());

  releaseFirst();
  EXPECT_TRUE(secondPrev->done());
  // A late or repeated release of the first does not drop the second from the queue's tail.
  releaseFirst();
  auto [thirdPrev, releaseThird] = q.enqueue("user@example.com");
  ASSERT_TRUE(thirdPrev.has_value());
  EXPECT_FALSE(thirdPrev->done());

  releaseSecond();
  releaseThird();
  releaseOther();
  auto [freshPrev, releaseFresh] = q.enqueue("user@example.com");
  EXPECT_FALSE(freshPrev.has_value());
  releaseFresh();
}

TEST(SecureQueue, BackgroundOperationsRunInQueueOrder) {
  // Background operations release the queue after the test has seen their work, on threads of their
  // own: the queue and what they touch outlive the test (the service's queue lives as long as the
  // process).
  static SecureQueue& q = *new SecureQueue;
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> order;
  };
  auto seen = std::make_shared<Seen>();
  constexpr int kOps = 20;
  for (int i = 0; i < kOps; ++i) {
    q.runInBackground("user@example.com", [seen, i] {
      std::lock_guard lk(seen->mu);
      seen->order.push_back(i);
      seen->cv.notify_all();
    });
  }
  std::unique_lock lk(seen->mu);
  seen->cv.wait(lk, [&] { return seen->order.size() == kOps; });
  for (int i = 0; i < kOps; ++i) EXPECT_EQ(seen->order[i], i);
}

TEST(SecureQueue, WaiterThatGivesUpStillReleasesInOrder) {
  // The waiter that gives up releases the queue later, on a thread of its own: the queue outlives
  // the test.
  static SecureQueue& q = *new SecureQueue;
  auto [aPrev, releaseA] = q.enqueue("u@example.com");
  auto [bPrev, releaseB] = q.enqueue("u@example.com");
  auto [cPrev, releaseC] = q.enqueue("u@example.com");
  ASSERT_TRUE(bPrev.has_value() && cPrev.has_value());

  auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  EXPECT_FALSE(subscription_v2::waitSecureOperation(ctx, bPrev, releaseB));
  // B gave up, but C must still wait for A: B's release comes only after A's.
  EXPECT_FALSE(cPrev->done());
  releaseA();
  cPrev->wait();
  EXPECT_TRUE(cPrev->done());

  EXPECT_TRUE(subscription_v2::waitSecureOperation(Context::background(), cPrev, releaseC));
  EXPECT_TRUE(subscription_v2::waitSecureOperation(Context::background(), std::nullopt, releaseC));
  releaseC();
}

}  // namespace
