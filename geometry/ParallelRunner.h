// Runs independent per-element work of the user's program's stages (resampling, the mesher's
// sampling and cut searches, the improvement stage, the quality figures) on a fixed number of
// oneTBB threads; callers keep every order-dependent step (sums, commits, allocations) serial, so
// that results are the same for every thread count. The library using it links oneTBB itself.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_arena.h>

namespace Quarvel {

class ParallelRunner {
 public:
  // threads <= 1 runs everything in order on the caller's thread. More threads than the machine
  // lets the process use are not asked for: the library would only print a warning about them,
  // and the results are the same for every count anyway.
  explicit ParallelRunner(int threads) : count(std::max(1, std::min(threads, tbb::info::default_concurrency()))) {
    if (count > 1) arena = std::make_unique<tbb::task_arena>(count);
  }

  int threads() const { return count; }

  // body(begin, end) over [0, size) in ranges of at least grain items, each item exactly once;
  // which thread runs which range is not fixed, so body must only write what its items own.
  template <typename Body>
  void forEachRange(size_t size, size_t grain, const Body& body) const {
    if (size == 0) return;
    if (!arena || size <= grain) {
      body(size_t{0}, size);
      return;
    }
    arena->execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, size, grain > 0 ? grain : 1),
                        [&](const tbb::blocked_range<size_t>& range) { body(range.begin(), range.end()); });
    });
  }

  // Sorts [begin, end); only for orders where equal elements are alike in every bit, since the
  // parallel sort does not keep the order std::sort would leave them in.
  template <typename Iterator, typename Compare>
  void sort(Iterator begin, Iterator end, const Compare& compare) const {
    if (!arena) {
      std::sort(begin, end, compare);
      return;
    }
    arena->execute([&] { tbb::parallel_sort(begin, end, compare); });
  }

  // How many chunks of chunkSize items cover size items.
  static size_t chunkCount(size_t size, size_t chunkSize) { return (size + chunkSize - 1) / chunkSize; }

  // body(chunk, begin, end) for every chunk of chunkSize items of [0, size), the last one shorter.
  // Unlike forEachRange's ranges, the chunks do not depend on the thread count, so results kept
  // per chunk and combined in chunk order are the same for every count.
  template <typename Body>
  void forEachChunk(size_t size, size_t chunkSize, const Body& body) const {
    forEach(chunkCount(size, chunkSize), 1, [&](size_t chunk) {
      const size_t begin = chunk * chunkSize;
      body(chunk, begin, std::min(size, begin + chunkSize));
    });
  }

  // body(i) for every i in [0, size).
  template <typename Body>
  void forEach(size_t size, size_t grain, const Body& body) const {
    forEachRange(size, grain, [&body](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) body(i);
    });
  }

  // first() and second() at the same time, or one after the other on one thread; the two must
  // not write anything the other reads.
  template <typename First, typename Second>
  void both(const First& first, const Second& second) const {
    if (!arena) {
      first();
      second();
      return;
    }
    arena->execute([&] { tbb::parallel_invoke(first, second); });
  }

 private:
  int count;
  std::unique_ptr<tbb::task_arena> arena;
};

// While alive, every runner of the process shares at most this many threads (with one thread,
// runners run serially anyway): runners working side by side, as both() makes them, then split
// the budget instead of each taking threads of its own.
class ThreadBudget {
 public:
  explicit ThreadBudget(int threads)
      : control(tbb::global_control::max_allowed_parallelism,
                static_cast<size_t>(std::max(1, std::min(threads, tbb::info::default_concurrency())))) {}

 private:
  tbb::global_control control;
};

}  // namespace Quarvel
