// The sizing-field pipeline: grid set-up, the propagation steps in their fixed order, the padded
// sizing grid, its export as a field and the NRRD files.
#include "sizing/SizingField.h"

#include <algorithm>
#include <iostream>
#include <sstream>

#include "geometry/ExitStatus.h"
#include "sizing/Constants.h"
#include "sizing/FastMarching.h"
#include "sizing/NrrdWriter.h"

namespace {

// Tab-indented progress lines are flushed at once.
void printStep(const char* line) { std::cout << line << std::flush; }

// Diagnostic grids are saved in voxel units, unscaled, and an unopenable file is skipped silently.
void dumpGrid(const char* fileName, const VoxelMesh& grid) {
  writeFloatNrrd(fileName, grid, 1.0, 0.0, 0.0, 0.0, 1.0f, false);
}

}  // namespace

SizingFieldBuilder::SizingFieldBuilder(const Quarvel::AbstractVolume& volumeValue, double inverseLipschitzValue,
                                       double scaleValue, double sizingFactorValue, int paddingValue)
    : volume(volumeValue),
      sampler(volumeValue),
      inverseLipschitz(inverseLipschitzValue),
      scale(scaleValue),
      sizingFactor(sizingFactorValue),
      totalPadding(2.0 * paddingValue, 2.0 * paddingValue, 2.0 * paddingValue),
      padding(paddingValue, paddingValue, paddingValue) {}

void SizingFieldBuilder::initGrids() {
  const Vector3 size = volume.bounds().size;
  // Truncation toward zero; the box origin plays no part.
  gridSize[0] = static_cast<int>(size.x * scale);
  gridSize[1] = static_cast<int>(size.y * scale);
  gridSize[2] = static_cast<int>(size.z * scale);
  materialCount = volume.numberOfMaterials();
  if (!(gridSize[0] >= 1 && gridSize[1] >= 1 && gridSize[2] >= 1)) {
    std::ostringstream message;
    message << "Cannot create a sizing field: the volume gives a sizing grid of " << gridSize[0] << " x "
            << gridSize[1] << " x " << gridSize[2] << " voxels; every axis needs at least one voxel.";
    Quarvel::endRun(Quarvel::ExitStatus::EmptySizingGrid, std::cerr, message.str());
  }
  distanceGrid.init(gridSize[0], gridSize[1], gridSize[2]);
  featureGrid.init(gridSize[0], gridSize[1], gridSize[2]);
}

void SizingFieldBuilder::setUniformFeatureSize() {
  for (const VoxelTriple& v : boundaryVoxels) featureGrid.setValue(v, SizingConstants::kUniformFeature);
}

void SizingFieldBuilder::seedSizingGrid() {
  const int nx = featureGrid.sizeX();
  const int ny = featureGrid.sizeY();
  const int nz = featureGrid.sizeZ();
  const double marginX = scale * padding.x;
  const double marginY = scale * padding.y;
  const double marginZ = scale * padding.z;
  sizingGrid.init(static_cast<int>(totalPadding.x * scale + nx), static_cast<int>(totalPadding.y * scale + ny),
                  static_cast<int>(totalPadding.z * scale + nz));
  // With a non-negative padding every target lies inside the sizing grid; the checks keep a
  // negative one from writing outside it (it crops the grid instead).
  for (int i = 0; i < nx; ++i) {
    const int x = static_cast<int>(marginX + i);
    for (int j = 0; j < ny; ++j) {
      const int y = static_cast<int>(marginY + j);
      for (int k = 0; k < nz; ++k) {
        const int z = static_cast<int>(marginZ + k);
        if (sizingGrid.containsVoxel(x, y, z)) sizingGrid.setValue(x, y, z, featureGrid.value(i, j, k));
      }
    }
  }
  for (VoxelTriple& v : boundaryVoxels) {
    v.x = static_cast<int>(marginX + v.x);
    v.y = static_cast<int>(marginY + v.y);
    v.z = static_cast<int>(marginZ + v.z);
  }
  boundaryVoxels.erase(std::remove_if(boundaryVoxels.begin(), boundaryVoxels.end(),
                                      [this](const VoxelTriple& v) { return !sizingGrid.containsVoxel(v); }),
                       boundaryVoxels.end());
}

void SizingFieldBuilder::propagateSizes() {
  fastMarch(sizingGrid, boundaryVoxels, inverseLipschitz);
  // NaN differs from 1 and is applied like any other factor.
  if (sizingFactor != 1.0) {
    double* values = sizingGrid.valueData();
    for (std::size_t n = 0; n < sizingGrid.voxelCount(); ++n) values[n] *= sizingFactor;
  }
}

Quarvel::ScalarField<float>* SizingFieldBuilder::exportSizingField() const {
  const float s = static_cast<float>(scale);
  const int width = sizingGrid.sizeX();
  const int height = sizingGrid.sizeY();
  const int depth = sizingGrid.sizeZ();
  float* samples = new float[sizingGrid.voxelCount()];
  // The grid is x-major and the field x fastest: tiles of kTile x-slices keep both the reads
  // along z and the runs of kTile floats written per field row in cache.
  constexpr int kTile = 16;
  const double* values = sizingGrid.valueData();
  for (int i0 = 0; i0 < width; i0 += kTile) {
    const int i1 = std::min(width, i0 + kTile);
    for (int j = 0; j < height; ++j) {
      for (int k = 0; k < depth; ++k) {
        float* target = samples + (static_cast<std::size_t>(k) * height + j) * width + i0;
        for (int i = i0; i < i1; ++i) {
          *target++ = static_cast<float>(values[sizingGrid.indexOf(i, j, k)] / static_cast<double>(s));
        }
      }
    }
  }
  auto* field = new Quarvel::ScalarField<float>(samples, width, height, depth);
  const float g = static_cast<float>(1.0 / static_cast<double>(s));
  field->setScale(Vector3(g, g, g));
  // Products in single precision; the origin is the padding negated (-0 for no padding).
  const float sizeX = static_cast<float>(width) * g;
  const float sizeY = static_cast<float>(height) * g;
  const float sizeZ = static_cast<float>(depth) * g;
  field->setBounds(BoundingBox(Vector3(-padding.x, -padding.y, -padding.z), Vector3(sizeX, sizeY, sizeZ)));
  writeFloatNrrd("sizing_field.nrrd", sizingGrid, static_cast<double>(s), -padding.x, -padding.y, -padding.z, g,
                 true);
  return field;
}

void SizingFieldBuilder::releaseLabels() { std::vector<int>().swap(materialLabels); }

void SizingFieldBuilder::releaseRidgeMeasure() { std::vector<double>().swap(ridgeMeasure); }

Quarvel::ScalarField<float>* SizingFieldBuilder::build(bool adaptive) {
  // Grid sizes, material labels and the interface voxels with their distances.
  initGrids();
  labelVoxels();
  detectInterfaces();
  releaseLabels();
  if (adaptive) {
    // Distance to the interface, its ridges, and the distance to the ridges: the feature size.
    dumpGrid("boundary.nrrd", distanceGrid);
    printStep("\tComputing the distance transform\n");
    fastMarch(distanceGrid, boundaryVoxels, 1.0);
    dumpGrid("boundary_field.nrrd", distanceGrid);
    printStep("\tSearching for discontinuity in the distance field\n");
    findMedialVoxels();
    releaseRidgeMeasure();
    dumpGrid("medial.nrrd", featureGrid);
    printStep("\tComputing the feature size at the boundary vertices\n");
    fastMarch(featureGrid, medialVoxels, 1.0);
    seedSizingGrid();
    dumpGrid("feature_field.nrrd", featureGrid);
  } else {
    // One voxel of feature size on the whole interface.
    setUniformFeatureSize();
    seedSizingGrid();
  }
  // Only the sizing grid is read from here on.
  featureGrid.release();
  distanceGrid.release();
  // Lipschitz-limited growth away from the interface, then the export with its file.
  printStep("\tComputing the sizing field in the interior vertices\n");
  propagateSizes();
  std::cout << "Sizing Field Creating! Returning it.." << std::endl;
  return exportSizingField();
}

Quarvel::ScalarField<float>* createSizingField(const Quarvel::Volume* volume, float inverseLipschitz, float scale,
                                               float sizingFactor, int padding, bool adaptive) {
  // Formatted apart so that a stream left in fixed notation elsewhere cannot change the banner.
  std::ostringstream banner;
  banner << "Creating sizing field at " << scale << "x resolution, with Lipschitz="
         << 1.0 / static_cast<double>(inverseLipschitz) << " and sizingFactor=" << sizingFactor;
  std::cout << banner.str() << std::endl;
  SizingFieldBuilder builder(*volume, inverseLipschitz, scale, sizingFactor, padding);
  return builder.build(adaptive);
}
