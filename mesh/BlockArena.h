// Storage for many small mesh elements of one type: blocks of many at a time instead of one heap
// object each, which saves an allocation per element and keeps elements made together close in
// memory.
#pragma once

#include <cstddef>
#include <memory>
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
    if (reused) *element = Element();
    return element;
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
  // Large enough that block allocations are rare, small enough that the unused tail of the last
  // block does not matter.
  static constexpr size_t kBlockSize = 4096;

  std::vector<std::unique_ptr<Element[]>> blocks;
  size_t currentBlock = 0;
  size_t usedInBlock = 0;
  bool reused = false;
};
