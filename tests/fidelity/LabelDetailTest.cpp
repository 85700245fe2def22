// Where the label detail asks for cells below the cell size: around small components of eight
// voxels or more (over their box grown by a cell), around the largest specks of a label made of
// specks, along the interfaces of labels given finer cells, and nowhere else, whatever the
// thickness of large regions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fidelity/LabelDetail.h"

namespace {

struct Grid {
  std::array<int64_t, 3> size;
  std::vector<uint8_t> labels;
  uint8_t& at(int64_t i, int64_t j, int64_t k) { return labels[static_cast<size_t>(i + size[0] * (j + size[1] * k))]; }
  Quarvel::LabelGrid view(int materials) const {
    Quarvel::LabelGrid grid;
    grid.size = size;
    grid.materialOf = labels.data();
    grid.materials = materials;
    return grid;
  }
};

// 24 x 20 x 16 unit voxels of label 0 holding: a 2 x 2 x 2 island of label 1 at (4, 4, 4), a
// 7-voxel line of label 2 at (14, 4, 4) (a speck holding 1.4 % of its label: no finer cells),
// and a sheet of label 2 one voxel thick at k = 12 (large: no finer cells either).
Grid islandsAndSheet() {
  Grid grid{{24, 20, 16}, std::vector<uint8_t>(24 * 20 * 16, 0)};
  for (int d = 0; d < 8; ++d) grid.at(4 + d % 2, 4 + (d / 2) % 2, 4 + d / 4) = 1;
  for (int d = 0; d < 7; ++d) grid.at(14 + d, 4, 4) = 2;
  for (int64_t j = 0; j < 20; ++j)
    for (int64_t i = 0; i < 24; ++i) grid.at(i, j, 12) = 2;
  return grid;
}

TEST(LabelDetailTest, SmallComponentsAskForCellsOfOneVoxelOverTheirGrownBox) {
  const Grid grid = islandsAndSheet();
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = 2.0;
  const Quarvel::LabelDetail detail(grid.view(3), {1.0, 1.0, 1.0}, settings);
  // Cells of one voxel over the island's [4, 5] grown by 2 voxels.
  const float width = 1.0f;
  EXPECT_EQ(detail.allowedWidth(4, 4, 4), width);
  EXPECT_EQ(detail.allowedWidth(2, 7, 6), width);
  EXPECT_TRUE(std::isinf(detail.allowedWidth(1, 4, 4)));
  EXPECT_TRUE(std::isinf(detail.allowedWidth(4, 8, 4)));
  // The speck and the sheet.
  EXPECT_TRUE(std::isinf(detail.allowedWidth(16, 4, 4)));
  EXPECT_TRUE(std::isinf(detail.allowedWidth(10, 10, 12)));

  // A cell holding island centres is split while wider than the width; one holding no voxel
  // centre at all, or only plain ones, never.
  EXPECT_TRUE(detail.needsFinerCell(BoundingBox(Vector3(4, 4, 4), Vector3(2, 2, 2))));
  EXPECT_TRUE(detail.needsFinerCell(BoundingBox(Vector3(0, 0, 0), Vector3(16, 16, 16))));
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(4.6, 4.6, 4.6), Vector3(0.5, 0.5, 0.5))));
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(4, 4, 4), Vector3(1, 1, 1))));
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(16, 8, 8), Vector3(8, 8, 8))));
}

// A small component that the lattice of the cell size keeps (two of its points where the
// component dominates) gets no finer cells; one that it misses gets the widest that keep it.
TEST(LabelDetailTest, SmallComponentsGetTheWidestCellsThatKeepThem) {
  // Label 1 fills k >= 10 (2880 voxels, so that its small components hold little of it); a
  // 3 x 3 x 3 cube of label 1 at (4..6)^3 holds the cell-size lattice points (5, 5, 5) and
  // (6, 6, 6) inside it, a 2 x 2 x 2 one at (14..15, 4..5, 4..5) only (15, 5, 5).
  Grid grid{{24, 20, 16}, std::vector<uint8_t>(24 * 20 * 16, 0)};
  for (int64_t k = 10; k < 16; ++k)
    for (int64_t j = 0; j < 20; ++j)
      for (int64_t i = 0; i < 24; ++i) grid.at(i, j, k) = 1;
  for (int d = 0; d < 27; ++d) grid.at(4 + d % 3, 4 + (d / 3) % 3, 4 + d / 9) = 1;
  for (int d = 0; d < 8; ++d) grid.at(14 + d % 2, 4 + (d / 2) % 2, 4 + d / 4) = 1;
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = 2.0;
  const Quarvel::LabelDetail detail(grid.view(2), {1.0, 1.0, 1.0}, settings);
  EXPECT_TRUE(std::isinf(detail.allowedWidth(5, 5, 5)));
  EXPECT_EQ(detail.allowedWidth(14, 4, 4), 1.0f);
  // Grown by two cells of one voxel.
  EXPECT_EQ(detail.allowedWidth(17, 6, 6), 1.0f);
  EXPECT_TRUE(std::isinf(detail.allowedWidth(18, 6, 6)));
}

// A label made of specks alone: its largest specks get finer cells until those left hold no more
// than kUnrefinedSpeckShare of its voxels, and the smallest stay as they are.
TEST(LabelDetailTest, ALabelOfSpecksRefinesItsLargestUntilTheRestIsWithinItsShare) {
  // Label 1: one block of 96 voxels, and specks of 1 to 5 voxels within 2 x 2 x 2 boxes along x.
  Grid grid{{40, 20, 12}, std::vector<uint8_t>(40 * 20 * 12, 0)};
  for (int d = 0; d < 96; ++d) grid.at(2 + d % 8, 10 + (d / 8) % 4, 2 + d / 32) = 1;
  const int starts[5] = {2, 8, 14, 21, 29};
  for (int s = 0; s < 5; ++s) {
    for (int d = 0; d <= s; ++d) grid.at(starts[s] + d % 2, 3 + (d / 2) % 2, 8 + d / 4) = 1;
  }
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = 2.0;
  const Quarvel::LabelDetail detail(grid.view(2), {1.0, 1.0, 1.0}, settings);
  // 111 voxels, 14 in specks of 2 voxels or more; at most 2.22 may stay unrefined: the specks of
  // 5, 4 and 3 get cells, the one of 2 does not, nor the lone voxel.
  EXPECT_TRUE(std::isinf(detail.allowedWidth(starts[0], 3, 8)));
  EXPECT_TRUE(std::isinf(detail.allowedWidth(starts[1], 3, 8)));
  for (int s = 2; s < 5; ++s) EXPECT_EQ(detail.allowedWidth(starts[s], 3, 8), 1.0f) << s + 1 << " voxels";
  // The block is too long to be a small component.
  EXPECT_TRUE(std::isinf(detail.allowedWidth(5, 11, 3)));
}

TEST(LabelDetailTest, LabelCellSizeMarksTheVoxelsOfThatLabelOnItsInterfaces) {
  const Grid grid = islandsAndSheet();
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = 2.0;
  settings.labelCellSize = {0.0, 0.0, 0.5};
  // Anisotropic voxels: the same voxels, the sheet now 3 units thick.
  const Quarvel::LabelDetail detail(grid.view(3), {1.0, 1.0, 3.0}, settings);
  EXPECT_EQ(detail.allowedWidth(10, 10, 12), 0.5f);
  EXPECT_TRUE(std::isinf(detail.allowedWidth(10, 10, 11)));
  EXPECT_TRUE(std::isinf(detail.allowedWidth(10, 10, 2)));
  // Voxel (10, 10, 12) is centred at (10.5, 10.5, 37.5).
  EXPECT_TRUE(detail.needsFinerCell(BoundingBox(Vector3(9, 9, 36.5), Vector3(2, 2, 2))));
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(10.25, 10.25, 37.25), Vector3(0.5, 0.5, 0.5))));
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(8, 8, 20), Vector3(8, 8, 8))));
}

}  // namespace
