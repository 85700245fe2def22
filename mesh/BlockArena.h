// Storage for many small mesh elements of one type: blocks of many at a time instead of one heap
// object each, which saves an allocation per element and keeps elements made together close in
// memory.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

template <typename Element>
class BlockArena {
 public:
  BlockArena() = default;
  BlockArena(const BlockArena&) = delete;
  BlockArena& operator=(const BlockArena&) = delete;

  // A default-constructed element that lives until reuse(), release() or the arena's end.
  Element* make() {
    if (usedInBlock == kBlockSize) {
      ++currentBlock;
      usedInBlock = 0;
    }
    // Default-initialised, as make() promises: the element types set every member in their
    // declarations, and value-initialising would first clear the whole block for nothing.
    if (currentBlock == blocks.size()) blocks.push_back(std::unique_ptr<Element[]>(new Element[kBlockSize]));
    Element* element = &blocks[currentBlock][usedInBlock++];
    // A block kept by reuse() holds the elements of the last round.
    if (reused) renew(element);
    return element;
  }

  // The same as count calls of make(), with the blocks it needs allocated and the kept ones'
  // elements reset on the runner's threads (anything with forEach(size, grain, body), such as
  // Quarvel::ParallelRunner). A large batch of fresh blocks costs mostly the first touch of their
  // memory, which then no longer falls on one thread.
  template <typename Runner>
  void makeMany(size_t count, const Runner& runner) {
    if (count == 0) return;
    const size_t first = size();
    const size_t last = first + count - 1;
    const size_t firstBlock = first / kBlockSize;
    const size_t lastBlock = last / kBlockSize;
    const size_t keptBlocks = blocks.size();
    if (lastBlock >= keptBlocks) blocks.resize(lastBlock + 1);
    runner.forEach(lastBlock + 1 - firstBlock, 1, [&](size_t k) {
      const size_t b = firstBlock + k;
      if (b >= keptBlocks) {
        blocks[b].reset(new Element[kBlockSize]);
      } else if (reused) {
        const size_t from = b == firstBlock ? first % kBlockSize : 0;
        const size_t to = b == lastBlock ? last % kBlockSize + 1 : kBlockSize;
        for (size_t i = from; i < to; ++i) renew(&blocks[b][i]);
      }
    });
    currentBlock = lastBlock;
    usedInBlock = last % kBlockSize + 1;
  }

  // How many elements have been made since the arena was made, reused or released; the next
  // make() returns the element at that position.
  size_t size() const { return currentBlock * kBlockSize + usedInBlock; }

  // The element made at a position below size(): elements fill a block before the next one.
  Element* at(size_t position) const { return &blocks[position / kBlockSize][position % kBlockSize]; }

  // Ends every element made so far but keeps the blocks for the next ones.
  void reuse() {
    currentBlock = 0;
    usedInBlock = 0;
    reused = !blocks.empty();
  }

  // Destroys every element made so far and frees the blocks.
  void release() {
    blocks.clear();
    currentBlock = 0;
    usedInBlock = 0;
    reused = false;
  }

 private:
  // An element made anew in its place; elements need not be assignable (a half-edge's link to
  // its mate is to its own place, so it may not be copied).
  static void renew(Element* element) {
    element->~Element();
    new (element) Element();
  }

  // Large enough that block allocations are rare, small enough that the unused tail of the last
  // block does not matter.
  static constexpr size_t kBlockSize = 4096;

  std::vector<std::unique_ptr<Element[]>> blocks;
  size_t currentBlock = 0;
  size_t usedInBlock = 0;
  bool reused = false;
};
