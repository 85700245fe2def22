// The thread runner: every item once, whatever the count asked for, and no complaint from the
// thread library when more threads are asked for than the machine has.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstddef>
#include <vector>

#include "geometry/ParallelRunner.h"

namespace {

TEST(ParallelRunnerTest, EveryItemRunsOnceAndLargeRequestsStayQuiet) {
  for (int threads : {0, 1, 2, 4, 1000}) {
    SCOPED_TRACE(testing::Message() << threads << " threads asked for");
    testing::internal::CaptureStderr();
    const Quarvel::ParallelRunner runner(threads);
    std::vector<std::atomic<int>> runs(10000);
    runner.forEach(runs.size(), 7, [&](size_t i) { runs[i].fetch_add(1); });
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_GE(runner.threads(), 1);
    EXPECT_LE(runner.threads(), threads < 1 ? 1 : threads);
    for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
  }
}

// Both halves run, each once, for every count; on one thread the first before the second.
TEST(ParallelRunnerTest, BothRunsEachHalfOnce) {
  for (int threads : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const Quarvel::ParallelRunner runner(threads);
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    std::vector<int> order;
    runner.both(
        [&] {
          first.fetch_add(1);
          if (threads == 1) order.push_back(1);
        },
        [&] {
          // A parallel loop inside one half still runs every item.
          std::vector<std::atomic<int>> runs(1000);
          runner.forEach(runs.size(), 3, [&](size_t i) { runs[i].fetch_add(1); });
          for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
          second.fetch_add(1);
          if (threads == 1) order.push_back(2);
        });
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(second.load(), 1);
    if (threads == 1) {
      EXPECT_EQ(order, (std::vector<int>{1, 2}));
    }
  }
}

// Two runners side by side under a budget of two threads never have more than two of their
// items running at once, though each alone could take two.
TEST(ParallelRunnerTest, RunnersSideBySideShareTheBudget) {
  const Quarvel::ThreadBudget budget(2);
  const Quarvel::ParallelRunner outer(2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  auto loop = [&] {
    const Quarvel::ParallelRunner runner(2);
    runner.forEach(64, 1, [&](size_t) {
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running.fetch_sub(1);
    });
  };
  outer.both(loop, loop);
  EXPECT_GE(most.load(), 1);
  EXPECT_LE(most.load(), 2);
}

}  // namespace
