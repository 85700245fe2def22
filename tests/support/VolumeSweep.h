// The sweep of blobby test volumes that the experiment and the meshing call are both run over:
// boxes from one voxel to 128 on an axis, sides that are not multiples of the cell, 0 to 10 materials.
#pragma once

#include <ostream>

namespace VolumeSweep {

struct Case {
  const char* name;
  int x, y, z;
  int materials;
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Cubic and stretched boxes from 8 to 48 voxels per axis, odd sizes (cell lengths that are not
// whole), and 0 to 8 blobby materials; then down to one voxel and up to 128 on an axis, long thin
// boxes that stay cheap, and up to ten blobby materials crowded into a small box.
inline const Case kCases[] = {
    {"Cube8NoBlobs", 8, 8, 8, 0},          {"Cube8OneBlob", 8, 8, 8, 1},
    {"Slab12x8x8", 12, 8, 8, 2},           {"Box16x12x8NoBlobs", 16, 12, 8, 0},
    {"Cube16FourBlobs", 16, 16, 16, 4},    {"Box8x16x24", 8, 16, 24, 3},
    {"Box24x8x16", 24, 8, 16, 5},          {"Box20x12x10", 20, 12, 10, 2},
    {"Box10x14x18", 10, 14, 18, 6},        {"LongX48", 48, 8, 8, 2},
    {"LongY48", 8, 48, 8, 3},              {"LongZ48", 8, 8, 48, 4},
    {"OddBox9x11x13", 9, 11, 13, 1},       {"OddCube11SevenBlobs", 11, 11, 11, 7},
    {"Box32x10x8EightBlobs", 32, 10, 8, 8}, {"OddBox17x13x9", 17, 13, 9, 3},
    {"Box16x14x12EightBlobs", 16, 14, 12, 8}, {"Box24x12x12", 24, 12, 12, 4},
    {"OddBox13x8x21", 13, 8, 21, 5},       {"Box40x12x8", 40, 12, 8, 6},
    {"Box8x12x36", 8, 12, 36, 2},          {"Plate48x12x8", 48, 12, 8, 1},
    {"SingleVoxel", 1, 1, 1, 0},           {"SingleVoxelOneBlob", 1, 1, 1, 1},
    {"Rod128x3x3", 128, 3, 3, 2},          {"Rod3x128x3", 3, 128, 3, 3},
    {"Rod3x3x128", 3, 3, 128, 1},          {"Sheet1x24x24", 1, 24, 24, 2},
    {"Rod128x5x2TenBlobs", 128, 5, 2, 10}, {"Odd7x5x3", 7, 5, 3, 2},
    {"Odd15x9x7TenBlobs", 15, 9, 7, 10},   {"Odd21x19x5", 21, 19, 5, 9},
    {"Odd3x64x9", 3, 64, 9, 6},            {"Odd25x23x27", 25, 23, 27, 5},
    {"Box2x2x2", 2, 2, 2, 1},              {"Odd33x17x11", 33, 17, 11, 4},
};

}  // namespace VolumeSweep
