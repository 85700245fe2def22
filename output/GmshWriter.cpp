// Gmsh files. MSH 4.1, binary: one volume entity per label value, each in the physical group of
// that label (tags from gmshPhysicalTags, names "label <value>"), and one surface entity per facet
// tag in the 2-D physical group of that tag (named "interface A-B" or "boundary A"); nodes live on
// the entity of the first tet that uses them; node tags are the 1-based positions in the mesh,
// element tags run over the tets, then the triangles. MSH 2.2, text or binary: the same nodes,
// physical groups and element tags, each element carrying its physical tag and its entity.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace detail {
namespace {

constexpr int kGmshTriangle = 2;
constexpr int kGmshTetra = 4;
constexpr int kSurfaceDimension = 2;
constexpr int kVolumeDimension = 3;

static_assert(sizeof(size_t) == 8, "the file declares 8-byte sizes");

// The counts that open $Nodes and $Elements: entity blocks, items, and the smallest and largest
// item tag (the tags run from 1 to items; both 0 when there are none).
void writeSectionCounts(FileWriter& writer, size_t blocks, size_t items) {
  writer.binary(blocks);
  writer.binary(items);
  writer.binary(size_t(items == 0 ? 0 : 1));
  writer.binary(items);
}

// The head of one entity block: the entity's dimension and tag, the element type (0, parametric
// off, for a node block) and the number of items that follow.
void writeBlockHead(FileWriter& writer, int dimension, int entityTag, int32_t typeOrParametric, size_t items) {
  writer.binary(int32_t(dimension));
  writer.binary(int32_t(entityTag));
  writer.binary(typeOrParametric);
  writer.binary(items);
}

struct Box {
  Vector3 low = Vector3(std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                        std::numeric_limits<double>::infinity());
  Vector3 high = Vector3(-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity());
  void add(const Vector3& p) {
    low = Vector3(std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z));
    high = Vector3(std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z));
  }
};

// Items grouped by their entity: start[e]..start[e + 1] index order, each group in item order.
struct Grouping {
  std::vector<size_t> start;
  std::vector<size_t> order;
};
Grouping groupBy(const std::vector<int>& entityOfItem, size_t entities) {
  Grouping g;
  g.start.assign(entities + 1, 0);
  for (const int e : entityOfItem) ++g.start[e + 1];
  for (size_t e = 0; e < entities; ++e) g.start[e + 1] += g.start[e];
  g.order.resize(entityOfItem.size());
  std::vector<size_t> fill(g.start.begin(), g.start.end() - 1);
  for (size_t i = 0; i < entityOfItem.size(); ++i) g.order[fill[entityOfItem[i]]++] = i;
  return g;
}

// What both versions write: labels and their entities, facet groups, and the tets by entity.
struct GmshLayout {
  std::vector<int64_t> labels;
  std::vector<int> physicalTags;
  std::vector<int> tetEntity;    // 0-based volume entity of each tet
  std::vector<int> pointEntity;  // 0-based volume entity of each point
  std::vector<Box> volumeBoxes;
  std::vector<Box> surfaceBoxes;  // one per facet table entry
  std::vector<size_t> surfaceStart;  // triangles of table entry s: surfaceStart[s]..surfaceStart[s + 1]
};

GmshLayout layOut(const WorldMesh& mesh, const MeshFacets& facets) {
  GmshLayout layout;
  layout.labels = mesh.labelsPresent();
  layout.physicalTags = gmshPhysicalTags(layout.labels);
  const auto& labels = layout.labels;
  layout.tetEntity.resize(mesh.tetCount());
  layout.pointEntity.assign(mesh.pointCount(), -1);
  layout.volumeBoxes.resize(labels.size());
  for (size_t t = 0; t < mesh.tetCount(); ++t) {
    const int e = static_cast<int>(std::lower_bound(labels.begin(), labels.end(), mesh.labelValue(t)) - labels.begin());
    layout.tetEntity[t] = e;
    for (const int32_t c : mesh.corners(t)) {
      if (layout.pointEntity[c] < 0) layout.pointEntity[c] = e;
      layout.volumeBoxes[e].add(mesh.point(c));
    }
  }
  // A point no tet uses still needs an entity.
  for (int& e : layout.pointEntity) {
    if (e < 0) e = 0;
  }
  // The triangles come sorted by tag, one run per table entry.
  layout.surfaceBoxes.resize(facets.table.size());
  layout.surfaceStart.assign(1, 0);
  size_t at = 0;
  for (size_t s = 0; s < facets.table.size(); ++s) {
    for (; at < facets.tags.size() && facets.tags[at] == facets.table[s].tag; ++at) {
      for (const int32_t c : facets.triangles[at]) layout.surfaceBoxes[s].add(mesh.point(c));
    }
    layout.surfaceStart.push_back(at);
  }
  return layout;
}

void writePhysicalNames(const GmshLayout& layout, const MeshFacets& facets, FileWriter& writer) {
  writer.text("$PhysicalNames\n");
  writer.number(static_cast<int64_t>(layout.labels.size() + facets.table.size()));
  writer.character('\n');
  for (const FacetTag& entry : facets.table) {
    writer.text("2 ");
    writer.number(static_cast<int64_t>(entry.tag));
    writer.text(" \"" + entry.name + "\"\n");
  }
  for (size_t e = 0; e < layout.labels.size(); ++e) {
    writer.text("3 ");
    writer.number(static_cast<int64_t>(layout.physicalTags[e]));
    writer.text(" \"label ");
    writer.number(layout.labels[e]);
    writer.text("\"\n");
  }
  writer.text("$EndPhysicalNames\n");
}

void writeEntityBox(const Box& box, FileWriter& writer) {
  for (const double v : {box.low.x, box.low.y, box.low.z, box.high.x, box.high.y, box.high.z}) writer.binary(v);
}

void writeMsh41(const WorldMesh& mesh, const MeshFacets& facets, const GmshLayout& layout, FileWriter& writer) {
  const size_t points = mesh.pointCount();
  const size_t tets = mesh.tetCount();
  const size_t volumes = layout.labels.size();
  const size_t surfaces = facets.table.size();

  writer.text("$MeshFormat\n4.1 1 8\n");
  writer.binary(int32_t(1));
  writer.text("\n$EndMeshFormat\n");
  writePhysicalNames(layout, facets, writer);

  writer.text("$Entities\n");
  writer.binary(size_t(0));
  writer.binary(size_t(0));
  writer.binary(surfaces);
  writer.binary(volumes);
  for (size_t s = 0; s < surfaces; ++s) {
    writer.binary(int32_t(facets.table[s].tag));
    writeEntityBox(layout.surfaceBoxes[s], writer);
    writer.binary(size_t(1));
    writer.binary(int32_t(facets.table[s].tag));
    writer.binary(size_t(0));
  }
  for (size_t e = 0; e < volumes; ++e) {
    writer.binary(static_cast<int32_t>(e + 1));
    writeEntityBox(layout.volumeBoxes[e], writer);
    writer.binary(size_t(1));
    writer.binary(static_cast<int32_t>(layout.physicalTags[e]));
    writer.binary(size_t(0));
  }
  writer.text("\n$EndEntities\n");

  // Points and tets listed entity by entity, each list in mesh order.
  const Grouping pointGroups = groupBy(layout.pointEntity, volumes);
  writer.text("$Nodes\n");
  writeSectionCounts(writer, volumes, points);
  for (size_t e = 0; e < volumes; ++e) {
    writeBlockHead(writer, kVolumeDimension, static_cast<int>(e + 1), 0, pointGroups.start[e + 1] - pointGroups.start[e]);
    for (size_t i = pointGroups.start[e]; i < pointGroups.start[e + 1]; ++i) {
      writer.binary(size_t(pointGroups.order[i] + 1));
    }
    for (size_t i = pointGroups.start[e]; i < pointGroups.start[e + 1]; ++i) {
      const Vector3 p = mesh.point(pointGroups.order[i]);
      writer.binary(p.x);
      writer.binary(p.y);
      writer.binary(p.z);
    }
  }
  writer.text("\n$EndNodes\n");

  const Grouping tetGroups = groupBy(layout.tetEntity, volumes);
  writer.text("$Elements\n");
  writeSectionCounts(writer, volumes + surfaces, tets + facets.triangles.size());
  for (size_t e = 0; e < volumes; ++e) {
    writeBlockHead(writer, kVolumeDimension, static_cast<int>(e + 1), kGmshTetra, tetGroups.start[e + 1] - tetGroups.start[e]);
    for (size_t i = tetGroups.start[e]; i < tetGroups.start[e + 1]; ++i) {
      const size_t t = tetGroups.order[i];
      writer.binary(size_t(t + 1));
      for (const int32_t c : mesh.corners(t)) writer.binary(size_t(c) + 1);
    }
  }
  for (size_t s = 0; s < surfaces; ++s) {
    writeBlockHead(writer, kSurfaceDimension, facets.table[s].tag, kGmshTriangle,
                   layout.surfaceStart[s + 1] - layout.surfaceStart[s]);
    for (size_t f = layout.surfaceStart[s]; f < layout.surfaceStart[s + 1]; ++f) {
      writer.binary(size_t(tets + f + 1));
      for (const int32_t c : facets.triangles[f]) writer.binary(size_t(c) + 1);
    }
  }
  writer.text("\n$EndElements\n");
}

// One MSH 2.2 element: in text "tag type 2 physical entity corners...", in binary the same
// numbers as 32-bit integers (the block heads are written by the caller).
template <size_t N>
void writeMsh22Element(size_t tag, int type, int physical, int entity, const std::array<int32_t, N>& corners,
                       bool binary, FileWriter& writer) {
  if (binary) {
    writer.binary(static_cast<int32_t>(tag));
    writer.binary(int32_t(physical));
    writer.binary(int32_t(entity));
    for (const int32_t c : corners) writer.binary(c + 1);
    return;
  }
  writer.number(static_cast<int64_t>(tag));
  writer.character(' ');
  writer.number(static_cast<int64_t>(type));
  writer.text(" 2 ");
  writer.number(static_cast<int64_t>(physical));
  writer.character(' ');
  writer.number(static_cast<int64_t>(entity));
  for (const int32_t c : corners) {
    writer.character(' ');
    writer.number(static_cast<int64_t>(c) + 1);
  }
  writer.character('\n');
}

// A binary MSH 2.2 block head: element type, count and two tags per element.
void writeMsh22BlockHead(int type, size_t count, FileWriter& writer) {
  writer.binary(int32_t(type));
  writer.binary(static_cast<int32_t>(count));
  writer.binary(int32_t(2));
}

void writeMsh22(const WorldMesh& mesh, const MeshFacets& facets, const GmshLayout& layout, bool binary,
                FileWriter& writer) {
  const size_t points = mesh.pointCount();
  const size_t tets = mesh.tetCount();
  writer.text(binary ? "$MeshFormat\n2.2 1 8\n" : "$MeshFormat\n2.2 0 8\n");
  if (binary) {
    writer.binary(int32_t(1));
    writer.character('\n');
  }
  writer.text("$EndMeshFormat\n");
  writePhysicalNames(layout, facets, writer);

  writer.text("$Nodes\n");
  writer.number(static_cast<int64_t>(points));
  writer.character('\n');
  for (size_t p = 0; p < points; ++p) {
    const Vector3 q = mesh.point(p);
    if (binary) {
      writer.binary(static_cast<int32_t>(p + 1));
      writer.binary(q.x);
      writer.binary(q.y);
      writer.binary(q.z);
      continue;
    }
    writer.number(static_cast<int64_t>(p + 1));
    for (const double v : {q.x, q.y, q.z}) {
      writer.character(' ');
      writer.number(v);
    }
    writer.character('\n');
  }
  if (binary) writer.character('\n');
  writer.text("$EndNodes\n");

  // Tets in mesh order, then the triangles, as in the 4.1 file's tags.
  writer.text("$Elements\n");
  writer.number(static_cast<int64_t>(tets + facets.triangles.size()));
  writer.character('\n');
  if (binary && tets > 0) writeMsh22BlockHead(kGmshTetra, tets, writer);
  for (size_t t = 0; t < tets; ++t) {
    const int e = layout.tetEntity[t];
    writeMsh22Element(t + 1, kGmshTetra, layout.physicalTags[e], e + 1, mesh.corners(t), binary, writer);
  }
  if (binary && !facets.triangles.empty()) writeMsh22BlockHead(kGmshTriangle, facets.triangles.size(), writer);
  for (size_t f = 0; f < facets.triangles.size(); ++f) {
    writeMsh22Element(tets + f + 1, kGmshTriangle, facets.tags[f], facets.tags[f], facets.triangles[f], binary, writer);
  }
  if (binary) writer.character('\n');
  writer.text("$EndElements\n");
}

}  // namespace

void writeMsh(const WorldMesh& mesh, const MeshFacets& facets, MshVersion version, bool binary, FileWriter& writer) {
  const GmshLayout layout = layOut(mesh, facets);
  if (version == MshVersion::V22) {
    writeMsh22(mesh, facets, layout, binary, writer);
  } else {
    writeMsh41(mesh, facets, layout, writer);
  }
}

}  // namespace detail
}  // namespace Quarvel
