// Where the label detail asks for cells below the cell size: around small components of eight
// voxels or more (over their box grown by a cell), along the interfaces of labels given finer
// cells, and nowhere else, whatever the thickness of large regions.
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
// 7-voxel island of label 1 at (14, 4, 4) (a speck: no finer cells), and a sheet of label 2 one
// voxel thick at k = 12 (large: no finer cells either).
Grid islandsAndSheet() {
  Grid grid{{24, 20, 16}, std::vector<uint8_t>(24 * 20 * 16, 0)};
  for (int d = 0; d < 8; ++d) grid.at(4 + d % 2, 4 + (d / 2) % 2, 4 + d / 4) = 1;
  for (int d = 0; d < 7; ++d) grid.at(14 + d, 4, 4) = 1;
  for (int64_t j = 0; j < 20; ++j)
    for (int64_t i = 0; i < 24; ++i) grid.at(i, j, 12) = 2;
  return grid;
}

TEST(LabelDetailTest, SmallComponentsAskForCellsAcrossThemOverTheirGrownBox) {
  const Grid grid = islandsAndSheet();
  Quarvel::LabelDetailSettings settings;
  settings.cellSize = 2.0;
  const Quarvel::LabelDetail detail(grid.view(3), {1.0, 1.0, 1.0}, settings);
  // The island is 2 voxels across: cells of 2 / 4, over [4, 5] grown by 2 voxels.
  const float width = static_cast<float>(2.0 / Quarvel::kCellsAcrossSmallComponent);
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
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(4, 4, 4), Vector3(0.5, 0.5, 0.5))));
  EXPECT_FALSE(detail.needsFinerCell(BoundingBox(Vector3(16, 8, 8), Vector3(8, 8, 8))));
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
