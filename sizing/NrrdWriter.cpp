// Raw float NRRD writer: fixed text header, then the grid as little-endian float32, x fastest.
#include "sizing/NrrdWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "geometry/OutputFile.h"
#include "sizing/VoxelMesh.h"

namespace {

// Divide in double, then round once to single precision.
float scaledSample(double value, double divisor) { return static_cast<float>(value / divisor); }

void appendLittleEndian(float sample, unsigned char* out) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &sample, sizeof bits);
  out[0] = static_cast<unsigned char>(bits & 0xFFu);
  out[1] = static_cast<unsigned char>((bits >> 8) & 0xFFu);
  out[2] = static_cast<unsigned char>((bits >> 16) & 0xFFu);
  out[3] = static_cast<unsigned char>((bits >> 24) & 0xFFu);
}

// A fresh stream formats numbers in general notation with six significant digits.
std::string headerText(const VoxelMesh& grid, double minX, double minY, double minZ, float spacing) {
  std::ostringstream header;
  header << "NRRD0001\n"
         << "# Complete NRRD file format specification at:\n"
         << "# http://teem.sourceforge.net/nrrd/format.html\n"
         << "type: float\n"
         << "dimension: 3\n"
         << "sizes: " << grid.sizeX() << " " << grid.sizeY() << " " << grid.sizeZ() << "\n"
         << "axis mins: " << minX << ", " << minY << ", " << minZ << "\n"
         << "spacings: " << spacing << " " << spacing << " " << spacing << "\n"
         << "centerings: cell cell cell\n"
         << "endian: little\n"
         << "encoding: raw\n"
         << "\n";
  return header.str();
}

}  // namespace

void writeFloatNrrd(const std::string& fileName, const VoxelMesh& grid, double divisor, double minX,
                    double minY, double minZ, float spacing, bool reportOpenFailure) {
  std::cout << "Writing file '" << fileName << "'" << std::endl;
  std::ofstream file(fileName, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    if (reportOpenFailure) {
      std::cerr << "Failed to open file '" << fileName << "' for writing." << std::endl;
      Quarvel::markOutputFailure();
    }
    return;
  }

  const std::string header = headerText(grid, minX, minY, minZ, spacing);
  // Header and data go out through one buffer, written once. The grid is read in its own x-major
  // order and each sample lands at its x-fastest file position.
  const std::size_t nx = static_cast<std::size_t>(grid.sizeX());
  const std::size_t ny = static_cast<std::size_t>(grid.sizeY());
  const std::size_t nz = static_cast<std::size_t>(grid.sizeZ());
  std::vector<unsigned char> bytes(header.size() + nx * ny * nz * 4);
  std::memcpy(bytes.data(), header.data(), header.size());
  unsigned char* data = bytes.data() + header.size();
  // The transposition goes in tiles of kTile x-slices: each file row of the tile is a run of
  // kTile consecutive floats, and each slice is read along z, so both sides stay in cache.
  constexpr std::size_t kTile = 16;
  const double* values = grid.valueData();
  for (std::size_t x0 = 0; x0 < nx; x0 += kTile) {
    const std::size_t x1 = std::min(nx, x0 + kTile);
    for (std::size_t y = 0; y < ny; ++y) {
      for (std::size_t z = 0; z < nz; ++z) {
        unsigned char* out = data + ((z * ny + y) * nx + x0) * 4;
        for (std::size_t x = x0; x < x1; ++x, out += 4) {
          appendLittleEndian(scaledSample(values[(x * ny + y) * nz + z], divisor), out);
        }
      }
    }
  }
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  Quarvel::closeOutputFile(file, fileName);
}
