// VoxelMesh: the dense voxel grid of the sizing-field builder, one double and one flag per voxel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// A voxel's integer coordinates along x, y, z.
struct VoxelTriple {
  int x = 0;
  int y = 0;
  int z = 0;
};

inline bool operator==(const VoxelTriple& a, const VoxelTriple& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z;
}

using VoxelList = std::vector<VoxelTriple>;

// Storage is one flat array per member, x-major: voxel (x, y, z) sits at (x * ny + y) * nz + z,
// the order of the builder's loops (x outermost, z innermost).
class VoxelMesh {
 public:
  // Bit 0 of a voxel's flag byte is its known mark; fastMarch uses the other bits while it runs
  // and leaves them clear.
  static constexpr std::uint8_t kKnownBit = 1;

  // An empty mesh: it contains no voxel.
  VoxelMesh() = default;
  // Prints "Deallocating VoxelMesh!: " and this mesh's address to standard output.
  ~VoxelMesh();
  VoxelMesh(const VoxelMesh&) = delete;
  VoxelMesh& operator=(const VoxelMesh&) = delete;

  // Sizes the mesh nx by ny by nz: every value the far value, every flag clear. A size below 1
  // leaves the mesh empty.
  void init(int nx, int ny, int nz);
  // Frees the storage early; the mesh is empty again (its release line still comes at destruction).
  void release();

  int sizeX() const { return nx; }
  int sizeY() const { return ny; }
  int sizeZ() const { return nz; }
  std::size_t voxelCount() const { return values.size(); }

  // True when 0 <= x < nx, 0 <= y < ny and 0 <= z < nz; an empty mesh contains nothing.
  bool containsVoxel(int x, int y, int z) const {
    return x >= 0 && x < nx && y >= 0 && y < ny && z >= 0 && z < nz;
  }
  bool containsVoxel(const VoxelTriple& v) const { return containsVoxel(v.x, v.y, v.z); }

  // Element access; the voxel must be inside the mesh.
  std::size_t indexOf(int x, int y, int z) const {
    return (static_cast<std::size_t>(x) * static_cast<std::size_t>(ny) + static_cast<std::size_t>(y)) *
               static_cast<std::size_t>(nz) +
           static_cast<std::size_t>(z);
  }
  std::size_t indexOf(const VoxelTriple& v) const { return indexOf(v.x, v.y, v.z); }
  double value(int x, int y, int z) const { return values[indexOf(x, y, z)]; }
  double value(const VoxelTriple& v) const { return values[indexOf(v)]; }
  void setValue(int x, int y, int z, double newValue) { values[indexOf(x, y, z)] = newValue; }
  void setValue(const VoxelTriple& v, double newValue) { values[indexOf(v)] = newValue; }
  bool isKnown(int x, int y, int z) const { return (flags[indexOf(x, y, z)] & kKnownBit) != 0; }
  void setKnown(int x, int y, int z, bool isKnownNow);

  // The flat arrays, x-major as above, for loops over every voxel.
  double* valueData() { return values.data(); }
  const double* valueData() const { return values.data(); }
  std::uint8_t* flagData() { return flags.data(); }
  const std::uint8_t* flagData() const { return flags.data(); }

 private:
  int nx = 0;
  int ny = 0;
  int nz = 0;
  std::vector<std::uint8_t> flags;
  std::vector<double> values;
};
