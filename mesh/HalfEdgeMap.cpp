// The half-edge map, read from the vertices' lists or from its flat, key-ordered array.
#include "mesh/HalfEdgeMap.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "mesh/TetMesh.h"

namespace {

bool keyBefore(const HalfEdgeMap::value_type& entry, const HalfEdgeMap::key_type& key) { return entry.first < key; }

}  // namespace

HalfEdgeMap::const_iterator::const_iterator(const HalfEdgeMap* owner, size_t entry)
    : map(owner), at(entry), tail(owner->vertexLists != nullptr ? owner->tailOf(entry) : 0) {}

// Steps to the next entry and keeps the tail in step without a search. The loop passes vertices
// whose range is empty: with tailFirst {0, 2, 2, 5}, going from entry 1 to entry 2 moves the tail
// from 0 past vertex 1 to 2. Stepping onto the end leaves the tail at verts.size(), the value
// tailOf gives there.
HalfEdgeMap::const_iterator& HalfEdgeMap::const_iterator::operator++() {
  ++at;
  if (map->vertexLists != nullptr) {
    while (tail + 1 < map->tailFirst.size() && map->tailFirst[tail + 1] <= at) ++tail;
  }
  return *this;
}

// A jump may go either way and cross many vertices, so the tail is searched for afresh. The sum is
// signed because n may be negative.
HalfEdgeMap::const_iterator& HalfEdgeMap::const_iterator::operator+=(difference_type n) {
  at = static_cast<size_t>(static_cast<difference_type>(at) + n);
  if (map->vertexLists != nullptr) tail = map->tailOf(at);
  return *this;
}

// In vertex-list mode the entry is put together on each read, and tail must be the vertex whose
// range holds entry. The end position has no entry in either mode.
HalfEdgeMap::value_type HalfEdgeMap::entryAt(size_t entry, size_t tail) const {
  if (vertexLists == nullptr) return entries[entry];
  HalfEdge* he = (*vertexLists)[tail]->halfEdges[headOrder[entry]];
  return value_type(key_type(static_cast<int32_t>(tail), he->vertex->index), he);
}

// Takes the last vertex whose range starts at or before entry, which steps over empty ranges
// sharing that start. With tailFirst {0, 2, 2, 5}, entry 2 gives vertex 2, not 1.
size_t HalfEdgeMap::tailOf(size_t entry) const {
  return static_cast<size_t>(std::upper_bound(tailFirst.begin(), tailFirst.end(), entry) - tailFirst.begin()) - 1;
}

HalfEdgeMap::const_iterator HalfEdgeMap::find(const key_type& key) const {
  if (vertexLists != nullptr) {
    const size_t tails = tailFirst.size() - 1;
    if (key.first < 0 || static_cast<size_t>(key.first) >= tails) return end();
    const size_t tail = static_cast<size_t>(key.first);
    const std::vector<HalfEdge*>& list = (*vertexLists)[tail]->halfEdges;
    // A linear scan is enough, as one vertex has at most kMostPerVertex half-edges.
    for (size_t k = tailFirst[tail]; k < tailFirst[tail + 1]; ++k) {
      if (list[headOrder[k]]->vertex->index == key.second) return const_iterator(this, k);
    }
    return end();
  }
  const auto at = std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
  if (at == entries.end() || at->first != key) return end();
  return const_iterator(this, static_cast<size_t>(at - entries.begin()));
}

HalfEdge* HalfEdgeMap::at(const key_type& key) const {
  const auto found = find(key);
  if (found == end()) {
    // A caller asking for an edge that does not exist has lost track of the mesh.
    std::cerr << "HalfEdgeMap::at: no half-edge (" << key.first << ", " << key.second << ")" << std::endl;
    std::abort();
  }
  return found->second;
}

std::pair<HalfEdgeMap::const_iterator, bool> HalfEdgeMap::try_emplace(const key_type& key, HalfEdge* edge) {
  // The vertices' lists have no room for an entry of the map's own, so the map turns flat first,
  // even if key proves to be present.
  makeFlat();
  const auto at = std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
  const size_t place = static_cast<size_t>(at - entries.begin());
  if (at != entries.end() && at->first == key) return {const_iterator(this, place), false};
  entries.insert(at, value_type(key, edge));
  entryCount = entries.size();
  return {const_iterator(this, place), true};
}

void HalfEdgeMap::assign(std::vector<value_type> newEntries) {
  clear();
  entries = std::move(newEntries);
  const auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // The incidence build hands its entries over in key order already; only check that.
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
    // Stable, so that among equal keys the first one handed in stays in front and is the one
    // unique keeps.
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  const auto sameKey = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  entries.erase(std::unique(entries.begin(), entries.end(), sameKey), entries.end());
  entryCount = entries.size();
}

void HalfEdgeMap::assignInKeyOrder(std::vector<value_type> newEntries) {
  clear();
  entries = std::move(newEntries);
  entryCount = entries.size();
}

void HalfEdgeMap::assignVertexLists(const std::vector<Vertex*>& verts, std::vector<uint8_t> order) {
  clear();
  tailFirst.resize(verts.size() + 1);
  size_t total = 0;
  for (size_t v = 0; v < verts.size(); ++v) {
    tailFirst[v] = static_cast<uint32_t>(total);
    // A vertex away from its own index gets an empty range, so a tail's position in verts can
    // serve as its index in the key.
    if (atOwnPosition(verts[v], v)) total += verts[v]->halfEdges.size();
    // The entries are numbered in four bytes.
    if (total > std::numeric_limits<uint32_t>::max()) {
      std::cerr << "HalfEdgeMap: more half-edges than the map can number" << std::endl;
      std::abort();
    }
  }
  tailFirst[verts.size()] = static_cast<uint32_t>(total);
  // entryAt indexes order by entry number, so a shorter array would be read past its end.
  if (order.size() != total) {
    std::cerr << "HalfEdgeMap: " << order.size() << " places in head order for " << total << " half-edges" << std::endl;
    std::abort();
  }
  headOrder = std::move(order);
  vertexLists = &verts;
  entryCount = total;
}

void HalfEdgeMap::makeFlat() {
  if (vertexLists == nullptr) return;
  // Copied out before assignInKeyOrder, whose clear() drops the vertexLists these iterators read
  // through. They run in key order, so no sort is needed.
  std::vector<value_type> flat(begin(), end());
  assignInKeyOrder(std::move(flat));
}

// Swapping with empty vectors gives the memory back, which vector::clear would keep as capacity.
// The half-edges and the vertices' own lists are left alone.
void HalfEdgeMap::clear() {
  std::vector<value_type>().swap(entries);
  std::vector<uint32_t>().swap(tailFirst);
  std::vector<uint8_t>().swap(headOrder);
  vertexLists = nullptr;
  entryCount = 0;
}
