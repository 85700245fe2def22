// The mesh's half-edges by (tail index, head index): one flat array sorted by key, which iterates
// and finds like an ordered map at a fraction of its memory and build time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct HalfEdge;

class HalfEdgeMap {
 public:
  using key_type = std::pair<int32_t, int32_t>;
  using value_type = std::pair<key_type, HalfEdge*>;
  // Entries are read-only through the map: changing a key would break the order. The half-edges
  // they point to may be changed freely.
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  // In key order: tail index first, then head index, both compared as signed integers.
  const_iterator begin() const { return entries.begin(); }
  const_iterator end() const { return entries.end(); }
  size_t size() const { return entries.size(); }
  bool empty() const { return entries.empty(); }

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

  // Empties the map and releases its memory.
  void clear();

 private:
  std::vector<value_type> entries;
};
