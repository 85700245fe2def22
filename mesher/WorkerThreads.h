// Runs independent per-element work of a mesher phase on a fixed number of threads (oneTBB), or
// on the calling thread alone when that number is 1. Work given to forEach must write only what
// belongs to its own element, so the result cannot depend on the thread count.
#pragma once

#include <cstddef>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

class WorkerThreads {
 public:
  explicit WorkerThreads(int threads) : count(threads < 1 ? 1 : threads) {
    if (count > 1) arena = std::make_unique<tbb::task_arena>(count);
  }

  int threads() const { return count; }

  // work(k) for every k in [0, n), in index order on one thread, in any order on several.
  template <typename Work>
  void forEach(size_t n, Work&& work) {
    if (!arena) {
      for (size_t k = 0; k < n; ++k) work(k);
      return;
    }
    arena->execute([&] {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kGrain), [&](const tbb::blocked_range<size_t>& range) {
        for (size_t k = range.begin(); k < range.end(); ++k) work(k);
      });
    });
  }

 private:
  // Elements per task: enough that scheduling costs little next to the work of one element.
  static constexpr size_t kGrain = 512;

  int count;
  std::unique_ptr<tbb::task_arena> arena;
};
