// Survey and commit: how the mesher's walks run on any number of threads. The reads a walk makes
// ahead of its changes (surveys) go to the workers in chunks of a fixed size, and the changes
// (commits) are made on the caller in item order; one thread is the same code with one worker.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace Quarvel {

// Items per survey task, and items surveyed before their commits are made (a window bounds what
// is kept, and each window's surveys see every earlier window's commits). Neither depends on the
// thread count, so neither does anything a survey or commit computes. The workers are a
// ParallelRunner (forEach and forEachChunk), which this header leaves to its callers to include.
struct SurveyChunks {
  size_t task = 512;
  size_t window = size_t{1} << 14;
};

// For each window of [0, size): survey(i) -> Result for its items on the workers, each writing
// only what item i owns, then commit(i, result) for its items in order on the caller.
template <typename Result, typename Workers, typename Survey, typename Commit>
void surveyThenCommit(const Workers& workers, size_t size, const SurveyChunks& chunks, const Survey& survey,
                      const Commit& commit) {
  const size_t window = std::max<size_t>(1, chunks.window);
  std::vector<Result> results(std::min(size, window));
  for (size_t begin = 0; begin < size; begin += window) {
    const size_t end = std::min(size, begin + window);
    workers.forEach(end - begin, chunks.task, [&](size_t k) { results[k] = survey(begin + k); });
    for (size_t i = begin; i < end; ++i) commit(i, results[i - begin]);
  }
}

// The same by task: survey(begin, end, result) fills one ChunkResult per task of a window on the
// workers, then commit(begin, end, result) takes them in order on the caller. A chunk's result is
// reused by the chunk at its place in the next window, so survey must reset what it fills.
template <typename ChunkResult, typename Workers, typename Survey, typename Commit>
void surveyChunksThenCommit(const Workers& workers, size_t size, const SurveyChunks& chunks,
                            const Survey& survey, const Commit& commit) {
  const size_t task = std::max<size_t>(1, chunks.task);
  const size_t tasksPerWindow = std::max<size_t>(1, chunks.window / task);
  const size_t window = task * tasksPerWindow;
  std::vector<ChunkResult> results(std::min(tasksPerWindow, (size + task - 1) / task));
  for (size_t begin = 0; begin < size; begin += window) {
    const size_t end = std::min(size, begin + window);
    workers.forEachChunk(end - begin, task, [&](size_t c, size_t first, size_t last) {
      survey(begin + first, begin + last, results[c]);
    });
    for (size_t c = 0; begin + c * task < end; ++c) {
      commit(begin + c * task, std::min(end, begin + (c + 1) * task), results[c]);
    }
  }
}

}  // namespace Quarvel
