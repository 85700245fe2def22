// The flat, key-ordered half-edge map.
#include "mesh/HalfEdgeMap.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace {

bool keyBefore(const HalfEdgeMap::value_type& entry, const HalfEdgeMap::key_type& key) { return entry.first < key; }

}  // namespace

HalfEdgeMap::const_iterator HalfEdgeMap::find(const key_type& key) const {
  const auto at = std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
  return at != entries.end() && at->first == key ? at : entries.end();
}

HalfEdge* HalfEdgeMap::at(const key_type& key) const {
  const auto found = find(key);
  if (found == entries.end()) {
    // A caller asking for an edge that does not exist has lost track of the mesh.
    std::cerr << "HalfEdgeMap::at: no half-edge (" << key.first << ", " << key.second << ")" << std::endl;
    std::abort();
  }
  return found->second;
}

std::pair<HalfEdgeMap::const_iterator, bool> HalfEdgeMap::try_emplace(const key_type& key, HalfEdge* edge) {
  const auto at = std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
  if (at != entries.end() && at->first == key) return {at, false};
  return {entries.insert(at, value_type(key, edge)), true};
}

void HalfEdgeMap::assign(std::vector<value_type> newEntries) {
  entries = std::move(newEntries);
  const auto byKey = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // The incidence build hands its entries over in key order already; only check that.
  if (!std::is_sorted(entries.begin(), entries.end(), byKey)) {
    std::stable_sort(entries.begin(), entries.end(), byKey);
  }
  const auto sameKey = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  entries.erase(std::unique(entries.begin(), entries.end(), sameKey), entries.end());
}

void HalfEdgeMap::assignInKeyOrder(std::vector<value_type> newEntries) { entries = std::move(newEntries); }

void HalfEdgeMap::clear() { std::vector<value_type>().swap(entries); }
