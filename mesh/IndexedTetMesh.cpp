// Conversion from the mesher's linked TetMesh to the compact indexed form.
#include "mesh/IndexedTetMesh.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "geometry/ParallelRunner.h"
#include "mesh/TetMesh.h"

// Points are numbered in the order kept tets first reach them, corner by corner, so a vertex that
// no kept tet uses gets no point. An empty keep takes every tet.
IndexedTetMesh toIndexedMesh(const TetMesh& mesh, const std::function<bool(int label)>& keep) {
  IndexedTetMesh result;
  // Listed vertices map through their index; an unlisted corner (index -1) through its address.
  std::vector<int32_t> listed(mesh.verts.size(), -1);
  std::unordered_map<const Vertex*, int32_t> unlisted;
  auto pointOf = [&](const Vertex* v) {
    int32_t* slot = nullptr;
    if (listedAtIndex(mesh.verts, v)) {
      slot = &listed[v->index];
    } else {
      // emplace leaves an existing entry alone, so a repeated corner gets the number it was given
      // before, and a new one gets -1.
      slot = &unlisted.emplace(v, -1).first->second;
    }
    if (*slot < 0) {
      *slot = static_cast<int32_t>(result.points.size());
      // The position comes from the root but the number belongs to v itself, so two vertices with
      // one root still make two points.
      result.points.push_back(v->root()->pos);
    }
    return *slot;
  };
  result.tets.reserve(mesh.tets.size());
  result.labels.reserve(mesh.tets.size());
  for (const Tet* t : mesh.tets) {
    if (keep && !keep(t->label)) continue;
    std::array<int32_t, 4> corners;
    for (int c = 0; c < 4; ++c) corners[c] = pointOf(t->verts[c]);
    result.tets.push_back(corners);
    result.labels.push_back(t->label);
  }
  return result;
}

// On the workers when every corner of a kept tet is a listed vertex: then a point's number follows
// from the first corner slot that reaches it, and the slots are counted chunk by chunk.
IndexedTetMesh toIndexedMesh(const TetMesh& mesh, const std::function<bool(int label)>& keepLabel, int threads) {
  if (threads <= 1) return toIndexedMesh(mesh, keepLabel);
  // The predicate is called from several threads and twice per tet, in the counting and the
  // filling pass. It must allow concurrent calls and answer the same both times, or the offsets no
  // longer fit.
  auto keep = [&keepLabel](int label) { return !keepLabel || keepLabel(label); };
  constexpr size_t kChunk = size_t{1} << 14;
  const Quarvel::ParallelRunner workers(threads);
  const size_t tetCount = mesh.tets.size();
  const size_t vertexCount = mesh.verts.size();
  auto isListed = [&](const Vertex* v) { return listedAtIndex(mesh.verts, v); };
  const size_t tetChunks = Quarvel::ParallelRunner::chunkCount(tetCount, kChunk);
  std::vector<size_t> keptBefore(tetChunks + 1, 0);
  // One char per chunk rather than vector<bool>, whose packed bits would make neighbouring chunks
  // write the same memory.
  std::vector<char> unlisted(tetChunks, 0);
  workers.forEachChunk(tetCount, kChunk, [&](size_t c, size_t begin, size_t end) {
    size_t kept = 0;
    for (size_t i = begin; i < end; ++i) {
      const Tet* t = mesh.tets[i];
      if (!keep(t->label)) continue;
      ++kept;
      for (const Vertex* v : t->verts) unlisted[c] = unlisted[c] || !isListed(v);
    }
    // Stored one place up, so that the running sum turns counts into starts: 3 and 5 kept tets
    // give 0, 3, 8, and chunk 1 writes from 3.
    keptBefore[c + 1] = kept;
  });
  for (char u : unlisted) {
    if (u) return toIndexedMesh(mesh, keepLabel);
  }
  for (size_t c = 0; c < tetChunks; ++c) keptBefore[c + 1] += keptBefore[c];

  IndexedTetMesh result;
  const size_t keptCount = keptBefore[tetChunks];
  result.tets.resize(keptCount);
  result.labels.resize(keptCount);
  // The first slot (4 * kept position + corner) of each vertex; corners hold vertex indices until
  // the points are numbered.
  std::vector<std::atomic<uint64_t>> firstSlot(vertexCount);
  workers.forEach(vertexCount, 4096, [&](size_t v) { firstSlot[v].store(UINT64_MAX, std::memory_order_relaxed); });
  workers.forEachChunk(tetCount, kChunk, [&](size_t c, size_t begin, size_t end) {
    size_t at = keptBefore[c];
    for (size_t i = begin; i < end; ++i) {
      const Tet* t = mesh.tets[i];
      if (!keep(t->label)) continue;
      for (int k = 0; k < 4; ++k) {
        const int32_t v = t->verts[k]->index;
        const uint64_t slot = 4 * static_cast<uint64_t>(at) + static_cast<uint64_t>(k);
        uint64_t seen = firstSlot[v].load(std::memory_order_relaxed);
        // An atomic minimum: a failed exchange reloads seen, and the loop ends once a smaller slot
        // is there. Slots 9 and 4 leave 4 in either order.
        while (slot < seen && !firstSlot[v].compare_exchange_weak(seen, slot, std::memory_order_relaxed)) {
        }
        result.tets[at][k] = v;
      }
      result.labels[at] = t->label;
      ++at;
    }
  });
  const size_t slotCount = 4 * keptCount;
  const size_t slotChunks = Quarvel::ParallelRunner::chunkCount(slotCount, kChunk);
  auto vertexAt = [&](size_t slot) { return result.tets[slot / 4][slot % 4]; };
  std::vector<size_t> pointsBefore(slotChunks + 1, 0);
  workers.forEachChunk(slotCount, kChunk, [&](size_t c, size_t begin, size_t end) {
    size_t firsts = 0;
    for (size_t s = begin; s < end; ++s) {
      // Just one slot per reached vertex equals its first slot, so the sum over chunks is the
      // number of points.
      firsts += firstSlot[vertexAt(s)].load(std::memory_order_relaxed) == s ? 1 : 0;
    }
    pointsBefore[c + 1] = firsts;
  });
  for (size_t c = 0; c < slotChunks; ++c) pointsBefore[c + 1] += pointsBefore[c];
  result.points.resize(pointsBefore[slotChunks]);
  std::vector<int32_t> number(vertexCount, -1);
  workers.forEachChunk(slotCount, kChunk, [&](size_t c, size_t begin, size_t end) {
    size_t at = pointsBefore[c];
    for (size_t s = begin; s < end; ++s) {
      const int32_t v = vertexAt(s);
      // Numbering first slots in ascending order repeats the serial result: tets (7,2,5,9) and
      // (2,5,9,4) have first slots 0, 1, 2, 3 and 7, so vertex 4 becomes point 4. One slot alone
      // writes number[v].
      if (firstSlot[v].load(std::memory_order_relaxed) != s) continue;
      number[v] = static_cast<int32_t>(at);
      result.points[at] = mesh.verts[v]->root()->pos;
      ++at;
    }
  });
  // Corners are renumbered last because vertexAt reads vertex indices from them in both slot
  // passes.
  workers.forEach(keptCount, 4096, [&](size_t i) {
    for (int32_t& corner : result.tets[i]) corner = number[corner];
  });
  return result;
}
