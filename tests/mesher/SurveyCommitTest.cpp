// The survey-and-commit helper: commits come in item order on the caller, each window's surveys
// see every earlier window's commits and none of their own window's, every item is surveyed and
// committed once, and what a walk computes through it is the same for every thread count and
// every chunk shape.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesher/SurveyCommit.h"

namespace {

using Quarvel::ParallelRunner;
using Quarvel::SurveyChunks;

// A walk whose surveys read what earlier commits wrote: item i's survey reads state[i - lag] and
// its commit writes state[i]. Returns what each item's survey saw, and the committed order.
struct WalkResult {
  std::vector<long> seen;
  std::vector<size_t> committed;
};

WalkResult laggedWalk(int threads, const SurveyChunks& chunks, size_t size, size_t lag) {
  const ParallelRunner workers(threads);
  std::vector<long> state(size, -1);
  WalkResult result;
  result.seen.assign(size, -2);
  const std::thread::id caller = std::this_thread::get_id();
  Quarvel::surveyThenCommit<long>(
      workers, size, chunks,
      [&](size_t i) {
        const long value = i >= lag ? state[i - lag] : 0;
        result.seen[i] = value;
        return value;
      },
      [&](size_t i, long surveyed) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
        result.committed.push_back(i);
        state[i] = surveyed + static_cast<long>(i);
      });
  return result;
}

TEST(SurveyCommitTest, CommitsComeInOrderAndSurveysSeeEarlierWindowsOnly) {
  const SurveyChunks chunks{3, 10};
  for (int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const size_t size = 47;  // the last window and the last task of it are short
    const size_t lag = 4;
    const WalkResult walk = laggedWalk(threads, chunks, size, lag);
    ASSERT_EQ(walk.committed.size(), size);
    for (size_t i = 0; i < size; ++i) EXPECT_EQ(walk.committed[i], i);
    // Item i's survey runs after the commits of the windows before its own, and before those of
    // its own window: it sees state[i - lag] committed exactly when i - lag lies in an earlier
    // window. The committed value is then known from the items before it.
    std::vector<long> state(size, -1);
    for (size_t i = 0; i < size; ++i) {
      long expected = 0;
      if (i >= lag) expected = (i - lag) / chunks.window < i / chunks.window ? state[i - lag] : -1;
      EXPECT_EQ(walk.seen[i], expected) << "item " << i;
      state[i] = expected + static_cast<long>(i);
    }
  }
}

TEST(SurveyCommitTest, ByTaskEveryItemOnceInChunkOrderWithReusedResults) {
  struct Case {
    size_t size;
    SurveyChunks chunks;
  };
  // A window that is not a multiple of the task is rounded down to one; a window smaller than a
  // task holds one task; nothing at all is surveyed for no items.
  for (const Case c : {Case{100, {7, 30}}, Case{100, {8, 5}}, Case{64, {16, 64}}, Case{0, {4, 8}}}) {
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << c.size << " items, task " << c.chunks.task << ", window "
                                        << c.chunks.window << ", " << threads << " threads");
      const ParallelRunner workers(threads);
      std::vector<int> surveyed(c.size, 0);
      std::vector<size_t> committed;
      std::vector<std::pair<size_t, size_t>> ranges;
      Quarvel::surveyChunksThenCommit<std::vector<size_t>>(
          workers, c.size, c.chunks,
          [&](size_t begin, size_t end, std::vector<size_t>& found) {
            EXPECT_LE(end - begin, c.chunks.task);
            found.clear();
            for (size_t i = begin; i < end; ++i) {
              ++surveyed[i];
              if (i % 3 == 0) found.push_back(i);
            }
          },
          [&](size_t begin, size_t end, const std::vector<size_t>& found) {
            ranges.emplace_back(begin, end);
            committed.insert(committed.end(), found.begin(), found.end());
          });
      for (size_t i = 0; i < c.size; ++i) EXPECT_EQ(surveyed[i], 1) << "item " << i;
      std::vector<size_t> expected;
      for (size_t i = 0; i < c.size; i += 3) expected.push_back(i);
      EXPECT_EQ(committed, expected);
      // The committed chunks tile the items in order.
      size_t next = 0;
      for (const auto& range : ranges) {
        EXPECT_EQ(range.first, next);
        EXPECT_GT(range.second, range.first);
        next = range.second;
      }
      EXPECT_EQ(next, c.size);
    }
  }
}

TEST(SurveyCommitTest, ResultsAreTheSameForEveryThreadCountAndChunkShape) {
  const size_t size = 5000;
  const WalkResult reference = laggedWalk(1, SurveyChunks{512, 1 << 14}, size, 37);
  for (const SurveyChunks chunks : {SurveyChunks{1, 1}, SurveyChunks{5, 64}, SurveyChunks{512, 1 << 14}}) {
    for (int threads : {1, 3, 4}) {
      SCOPED_TRACE(::testing::Message() << "task " << chunks.task << ", window " << chunks.window << ", " << threads
                                        << " threads");
      const WalkResult walk = laggedWalk(threads, chunks, size, 37);
      // What a survey sees depends on the window; the same shape gives the same for every count.
      const WalkResult sameShapeOnOne = laggedWalk(1, chunks, size, 37);
      EXPECT_EQ(walk.seen, sameShapeOnOne.seen);
      EXPECT_EQ(walk.committed, reference.committed);
    }
  }
}

}  // namespace
