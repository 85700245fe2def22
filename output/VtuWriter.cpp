// VTK XML UnstructuredGrid: a short XML header, then every array raw in one appended block, each
// array behind its 64-bit byte count. Cell data "material" holds the label value of each tet.
#include <cstdint>
#include <string>

#include "output/MeshFileDetail.h"

namespace Quarvel {
namespace detail {
namespace {

constexpr uint8_t kVtkTetra = 10;

// The header spells out Float64 and Int32 while the byte counts use sizeof, so a platform with
// other sizes must not compile.
static_assert(sizeof(double) == 8 && sizeof(int32_t) == 4, "the file's array types");

// The file says LittleEndian; every machine this builds for is.
bool isLittleEndian() {
  // The low byte of 1 comes first in memory only on a little-endian machine.
  const uint16_t probe = 1;
  return *reinterpret_cast<const uint8_t*>(&probe) == 1;
}

// A null name or a single component leaves its attribute out. The offset counts bytes from just
// after the underscore that opens the appended block, and it points at the array's byte count, not
// at its first value.
std::string dataArray(const char* type, const char* name, int components, uint64_t offset) {
  std::string line = std::string("        <DataArray type=\"") + type + "\"";
  if (name != nullptr) line += std::string(" Name=\"") + name + "\"";
  if (components > 1) line += " NumberOfComponents=\"" + std::to_string(components) + "\"";
  line += " format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
  return line;
}

}  // namespace

void writeVtu(const WorldMesh& mesh, FileWriter& writer) {
  const uint64_t points = mesh.pointCount();
  const uint64_t tets = mesh.tetCount();
  // Sizes of the appended arrays, in the order they are written.
  const uint64_t pointBytes = points * 3 * sizeof(double);
  const uint64_t connectivityBytes = tets * 4 * sizeof(int32_t);
  const uint64_t offsetBytes = tets * sizeof(int64_t);
  const uint64_t typeBytes = tets * sizeof(uint8_t);
  const uint64_t materialBytes = tets * sizeof(int32_t);
  uint64_t offset = 0;
  // Returns where the next array starts and moves past its 8-byte count and its data. With 4
  // points and 1 tet, the points start at 0, connectivity at 8 + 96 = 104, offsets at 104 + 8 + 16
  // = 128, types at 144 and material at 153.
  auto next = [&offset](uint64_t bytes) {
    const uint64_t at = offset;
    offset += sizeof(uint64_t) + bytes;
    return at;
  };

  std::string header;
  header += "<?xml version=\"1.0\"?>\n";
  header += std::string("<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"") +
            (isLittleEndian() ? "LittleEndian" : "BigEndian") + "\" header_type=\"UInt64\">\n";
  header += "  <UnstructuredGrid>\n";
  header += "    <Piece NumberOfPoints=\"" + std::to_string(points) + "\" NumberOfCells=\"" + std::to_string(tets) +
            "\">\n";
  // Each call of next claims the following stretch of the block, so these calls must keep the
  // order in which the arrays are written below.
  header += "      <Points>\n" + dataArray("Float64", "Points", 3, next(pointBytes)) + "      </Points>\n";
  header += "      <Cells>\n";
  header += dataArray("Int32", "connectivity", 1, next(connectivityBytes));
  header += dataArray("Int64", "offsets", 1, next(offsetBytes));
  header += dataArray("UInt8", "types", 1, next(typeBytes));
  header += "      </Cells>\n";
  header += "      <CellData Scalars=\"material\">\n" + dataArray("Int32", "material", 1, next(materialBytes)) +
            "      </CellData>\n";
  // Raw data begins right after the underscore; any byte added between it and the first count
  // would shift every offset.
  header += "    </Piece>\n  </UnstructuredGrid>\n  <AppendedData encoding=\"raw\">\n   _";
  writer.text(header);

  writer.binary(pointBytes);
  for (uint64_t p = 0; p < points; ++p) {
    const Vector3 world = mesh.point(p);
    writer.binary(world.x);
    writer.binary(world.y);
    writer.binary(world.z);
  }
  writer.binary(connectivityBytes);
  for (uint64_t t = 0; t < tets; ++t) {
    // Corners stay numbered from 0 here, unlike in the text formats.
    const std::array<int32_t, 4> corners = mesh.corners(t);
    writer.write(corners.data(), sizeof(corners));
  }
  writer.binary(offsetBytes);
  // An offset is the end of a tet's corners in the connectivity array, not their start: 4, 8, 12
  // and so on.
  for (uint64_t t = 0; t < tets; ++t) writer.binary(static_cast<int64_t>(4 * (t + 1)));
  writer.binary(typeBytes);
  for (uint64_t t = 0; t < tets; ++t) writer.binary(kVtkTetra);
  writer.binary(materialBytes);
  // Narrowing keeps the value because writeMeshFile has already refused labels outside the 32-bit
  // range.
  for (uint64_t t = 0; t < tets; ++t) writer.binary(static_cast<int32_t>(mesh.labelValue(t)));
  writer.text("\n  </AppendedData>\n</VTKFile>\n");
}

}  // namespace detail
}  // namespace Quarvel
