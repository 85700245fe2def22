// Gmsh MSH 4.1, binary: one volume entity per label value, each in the physical group of that
// label (tags from gmshPhysicalTags, names "label <value>"); nodes live on the entity of the
// first tet that uses them; node and element tags are the 1-based positions in the mesh.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace detail {
namespace {

constexpr int kGmshTetra = 4;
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

// The head of one entity block: the volume entity of the given 0-based index, the element type (0,
// parametric off, for a node block) and the number of items that follow.
void writeBlockHead(FileWriter& writer, size_t entity, int32_t typeOrParametric, size_t items) {
  writer.binary(int32_t(kVolumeDimension));
  writer.binary(static_cast<int32_t>(entity + 1));
  writer.binary(typeOrParametric);
  writer.binary(items);
}

}  // namespace

void writeMsh(const WorldMesh& mesh, FileWriter& writer) {
  const std::vector<int64_t> labels = mesh.labelsPresent();
  const std::vector<int> physicalTags = gmshPhysicalTags(labels);
  const size_t points = mesh.pointCount();
  const size_t tets = mesh.tetCount();

  // Entity e (tag e + 1) holds the tets of labels[e].
  auto entityOf = [&labels](int64_t label) {
    return static_cast<int>(std::lower_bound(labels.begin(), labels.end(), label) - labels.begin());
  };
  std::vector<int> tetEntity(tets);
  std::vector<int> pointEntity(points, -1);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Vector3> boxMin(labels.size(), Vector3(inf, inf, inf));
  std::vector<Vector3> boxMax(labels.size(), Vector3(-inf, -inf, -inf));
  for (size_t t = 0; t < tets; ++t) {
    const int e = entityOf(mesh.labelValue(t));
    tetEntity[t] = e;
    for (const int32_t c : mesh.corners(t)) {
      if (pointEntity[c] < 0) pointEntity[c] = e;
      const Vector3 p = mesh.point(c);
      boxMin[e] = Vector3(std::min(boxMin[e].x, p.x), std::min(boxMin[e].y, p.y), std::min(boxMin[e].z, p.z));
      boxMax[e] = Vector3(std::max(boxMax[e].x, p.x), std::max(boxMax[e].y, p.y), std::max(boxMax[e].z, p.z));
    }
  }
  // A point no tet uses still needs an entity.
  for (int& e : pointEntity) {
    if (e < 0) e = 0;
  }

  writer.text("$MeshFormat\n4.1 1 8\n");
  writer.binary(int32_t(1));
  writer.text("\n$EndMeshFormat\n");

  writer.text("$PhysicalNames\n");
  writer.number(static_cast<int64_t>(labels.size()));
  writer.character('\n');
  for (size_t e = 0; e < labels.size(); ++e) {
    writer.text("3 ");
    writer.number(static_cast<int64_t>(physicalTags[e]));
    writer.text(" \"label ");
    writer.number(labels[e]);
    writer.text("\"\n");
  }
  writer.text("$EndPhysicalNames\n");

  writer.text("$Entities\n");
  writer.binary(size_t(0));
  writer.binary(size_t(0));
  writer.binary(size_t(0));
  writer.binary(size_t(labels.size()));
  for (size_t e = 0; e < labels.size(); ++e) {
    writer.binary(static_cast<int32_t>(e + 1));
    for (const double v : {boxMin[e].x, boxMin[e].y, boxMin[e].z, boxMax[e].x, boxMax[e].y, boxMax[e].z}) {
      writer.binary(v);
    }
    writer.binary(size_t(1));
    writer.binary(static_cast<int32_t>(physicalTags[e]));
    writer.binary(size_t(0));
  }
  writer.text("\n$EndEntities\n");

  // Points and tets listed entity by entity, each list in mesh order.
  auto byEntity = [&labels](const std::vector<int>& entityOfItem) {
    std::vector<size_t> start(labels.size() + 1, 0);
    for (const int e : entityOfItem) ++start[e + 1];
    for (size_t e = 0; e < labels.size(); ++e) start[e + 1] += start[e];
    std::vector<size_t> order(entityOfItem.size());
    std::vector<size_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < entityOfItem.size(); ++i) order[fill[entityOfItem[i]]++] = i;
    return std::make_pair(start, order);
  };

  const auto [pointStart, pointOrder] = byEntity(pointEntity);
  writer.text("$Nodes\n");
  writeSectionCounts(writer, labels.size(), points);
  for (size_t e = 0; e < labels.size(); ++e) {
    writeBlockHead(writer, e, 0, pointStart[e + 1] - pointStart[e]);
    for (size_t i = pointStart[e]; i < pointStart[e + 1]; ++i) writer.binary(size_t(pointOrder[i] + 1));
    for (size_t i = pointStart[e]; i < pointStart[e + 1]; ++i) {
      const Vector3 p = mesh.point(pointOrder[i]);
      writer.binary(p.x);
      writer.binary(p.y);
      writer.binary(p.z);
    }
  }
  writer.text("\n$EndNodes\n");

  const auto [tetStart, tetOrder] = byEntity(tetEntity);
  writer.text("$Elements\n");
  writeSectionCounts(writer, labels.size(), tets);
  for (size_t e = 0; e < labels.size(); ++e) {
    writeBlockHead(writer, e, kGmshTetra, tetStart[e + 1] - tetStart[e]);
    for (size_t i = tetStart[e]; i < tetStart[e + 1]; ++i) {
      const size_t t = tetOrder[i];
      writer.binary(size_t(t + 1));
      for (const int32_t c : mesh.corners(t)) writer.binary(size_t(c) + 1);
    }
  }
  writer.text("\n$EndElements\n");
}

}  // namespace detail
}  // namespace Quarvel
