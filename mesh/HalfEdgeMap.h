// The mesh's half-edges by (tail index, head index), iterated in that order. After the per-vertex
// incidence build the map holds no entries of its own: it reads the vertices' halfEdges lists,
// with one byte per half-edge for its place among its tail's half-edges in head order, where an
// entry would take sixteen. Otherwise (the walk's build, single insertions) it is one flat array
// sorted by key, which iterates and finds like an ordered map at a fraction of its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

struct HalfEdge;
struct Vertex;

class HalfEdgeMap {
 public:
  using key_type = std::pair<int32_t, int32_t>;
  using value_type = std::pair<key_type, HalfEdge*>;

  // Entries are read-only through the map and read as values: changing a key would break the
  // order. The half-edges they point to may be changed freely.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = HalfEdgeMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    // operator-> hands out the entry through this.
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    value_type operator*() const { return map->entryAt(at, tail); }
    pointer operator->() const { return {**this}; }
    value_type operator[](difference_type n) const { return *(*this + n); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    const_iterator& operator+=(difference_type n);
    const_iterator operator+(difference_type n) const {
      const_iterator moved = *this;
      return moved += n;
    }
    difference_type operator-(const const_iterator& other) const {
      return static_cast<difference_type>(at) - static_cast<difference_type>(other.at);
    }
    bool operator==(const const_iterator& other) const { return at == other.at; }
    bool operator!=(const const_iterator& other) const { return at != other.at; }
    bool operator<(const const_iterator& other) const { return at < other.at; }

   private:
    friend class HalfEdgeMap;
    const_iterator(const HalfEdgeMap* owner, size_t entry);
    const HalfEdgeMap* map = nullptr;
    size_t at = 0;
    size_t tail = 0;  // read from the vertices' lists: the position in verts of the entry's tail
  };
  using iterator = const_iterator;

  // In key order: tail index first, then head index, both compared as signed integers.
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, entryCount); }
  size_t size() const { return entryCount; }
  bool empty() const { return entryCount == 0; }

  // body(k, entry) for the entries k from first to last, on a runner (anything with
  // forEachRange(size, grain, body), such as Quarvel::ParallelRunner): each range walks its
  // entries one after another, which reading an entry by its number would not.
  template <typename Runner, typename Body>
  void forEachEntry(const Runner& runner, size_t first, size_t last, size_t grain, const Body& body) const {
    runner.forEachRange(last - first, grain, [&](size_t from, size_t to) {
      const_iterator it = begin() + static_cast<std::ptrdiff_t>(first + from);
      for (size_t k = first + from; k < first + to; ++k, ++it) body(k, *it);
    });
  }

  // The entry of key, or end().
  const_iterator find(const key_type& key) const;
  size_t count(const key_type& key) const { return find(key) != end() ? 1 : 0; }
  // The half-edge of key, which must be present; a missing key ends the run.
  HalfEdge* at(const key_type& key) const;

  // Adds (key, edge) unless key is present; returns the entry of key and whether it was added.
  // An entry goes in at its place in key order, moving the entries after it, so bulk building
  // goes through assign instead.
  std::pair<const_iterator, bool> try_emplace(const key_type& key, HalfEdge* edge);

  // Replaces the contents with entries, put in key order; of entries with equal keys the first
  // is kept, as one insertion after another would keep it.
  void assign(std::vector<value_type> entries);
  // The same for entries already in key order with no key twice, as a build that makes them in
  // that order hands them over; skips the check that assign makes.
  void assignInKeyOrder(std::vector<value_type> entries);
  // Replaces the contents with the halfEdges lists of the vertices of verts that stand at their
  // own index, under (tail index, head index): the list of verts[v] holds the half-edges of tail
  // v, no head twice. headOrder gives, for each such vertex in turn and for each of its half-edges
  // in head order, its place in the vertex's list. verts must outlive the map's use, and neither
  // it nor the lists may change while the map reads them.
  void assignVertexLists(const std::vector<Vertex*>& verts, std::vector<uint8_t> headOrder);
  // The most half-edges one vertex may have for assignVertexLists.
  static constexpr size_t kMostPerVertex = 256;

  // Empties the map and releases its memory.
  void clear();

 private:
  value_type entryAt(size_t entry, size_t tail) const;
  // The position in verts of the tail of entry, read from the vertices' lists.
  size_t tailOf(size_t entry) const;
  // Copies the vertices' entries into the flat array, for an insertion.
  void makeFlat();

  std::vector<value_type> entries;
  size_t entryCount = 0;
  // Read from the vertices' lists when set: tailFirst[v] is the first entry of verts[v].
  const std::vector<Vertex*>* vertexLists = nullptr;
  std::vector<uint32_t> tailFirst;
  std::vector<uint8_t> headOrder;
};
