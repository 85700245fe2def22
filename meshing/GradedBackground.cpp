// The background lattice of the meshing call: the graded one with its sizing field, in memory (the
// same steps as the experiment's sizing field, minus the NRRD files it leaves in the working
// directory), or the uniform one.
#include "meshing/GradedBackground.h"

#include "geometry/Volume.h"
#include "mesh/BccLattice.h"
#include "mesh/GradedLattice.h"
#include "meshing/MeshVolume.h"
#include "sizing/FastMarching.h"
#include "sizing/SizingField.h"

namespace {

// The experiment's slope limit: sizes grow by at most 0.2 per volume unit away from the interface.
constexpr double kInverseLipschitz = 5.0;
// Sizing voxels per finest cell edge. The lattice cannot follow sizes that change within a cell,
// interfaces are found on the lattice's own points, and one voxel per cell measured as fine a
// grading as two (39 % against 52 % of the uniform tets at 64^3/4) at an eighth of the cost.
constexpr double kSizingVoxelsPerCell = 1.0;
constexpr bool kAdaptiveSizing = true;
// Widest cell when the settings give none, in finest cells.
constexpr double kDefaultMaximumCells = 16.0;

}  // namespace

std::unique_ptr<LatticeSizing> latticeSizing(const Quarvel::Volume& volume, double scale, bool adaptive,
                                             int threads) {
  // The builder ends the run on a grid without voxels; without a sizing field the lattice is
  // graded by the interfaces alone.
  for (int axis = 0; axis < 3; ++axis) {
    if (!(volume.bounds().size[axis] * scale >= 1.0)) return nullptr;
  }
  auto sizing = std::make_unique<LatticeSizing>();
  {
    SizingFieldBuilder builder(volume, kInverseLipschitz, scale, 1.0, 0);
    builder.setThreads(threads);
    builder.initGrids();
    builder.labelVoxels();
    builder.detectInterfaces();
    builder.releaseLabels();
    if (adaptive) {
      // Distance to the interface, its ridges, then the distance to the ridges: the feature size.
      fastMarch(builder.getDistanceGrid(), builder.getBoundaryVoxels(), 1.0);
      builder.findMedialVoxels();
      builder.releaseRidgeMeasure();
      fastMarch(builder.getFeatureGrid(), builder.getMedialVoxels(), 1.0);
    } else {
      builder.setUniformFeatureSize();
    }
    builder.seedSizingGrid();
    builder.getFeatureGrid().release();
    builder.getDistanceGrid().release();
    builder.propagateSizes();

    // Voxel units to volume units; voxel (i, j, k) is centred at ((i, j, k) + 0.5) / scale.
    const VoxelMesh& grid = builder.getSizingGrid();
    const int width = grid.sizeX();
    const int height = grid.sizeY();
    const int depth = grid.sizeZ();
    sizing->samples.resize(grid.voxelCount());
    for (int k = 0; k < depth; ++k) {
      for (int j = 0; j < height; ++j) {
        for (int i = 0; i < width; ++i) {
          sizing->samples[(static_cast<size_t>(k) * height + j) * width + i] =
              static_cast<float>(grid.value(i, j, k) / scale);
        }
      }
    }
    sizing->field = std::make_unique<Quarvel::ScalarField<float>>(sizing->samples.data(), width, height, depth);
    const double spacing = 1.0 / scale;
    sizing->field->setScale(Vector3(spacing, spacing, spacing));
    sizing->field->setBounds(
        BoundingBox(Vector3(0, 0, 0), Vector3(width * spacing, height * spacing, depth * spacing)));
  }
  return sizing;
}

std::unique_ptr<LatticeSizing> gradingSizing(const Quarvel::Volume& volume, const MeshingSettings& settings) {
  return latticeSizing(volume, kSizingVoxelsPerCell / settings.cellSize, kAdaptiveSizing, settings.threads);
}

namespace {

GradedLatticeSettings gradedLatticeSettings(const Quarvel::Volume& volume, const MeshingSettings& settings,
                                            const Quarvel::AbstractScalarField* sizing) {
  GradedLatticeSettings lattice;
  lattice.box = volume.bounds();
  lattice.finestWidth = settings.cellSize;
  lattice.maximumWidth =
      settings.maximumCellSize > 0.0 ? settings.maximumCellSize : kDefaultMaximumCells * settings.cellSize;
  lattice.sizingField = sizing;
  lattice.sizingFactor = settings.gradingFactor;
  if (settings.gradingKeepsInterfacesFine) {
    lattice.materialAt = [&volume](const Vector3& p) { return volume.maxMaterialAt(p); };
  }
  lattice.materialCount = volume.numberOfMaterials();
  lattice.threads = settings.threads;
  lattice.minimumWidth = settings.minimumCellSize;
  lattice.needsFinerCell = settings.labelDetail;
  return lattice;
}

}  // namespace

std::shared_ptr<const GradedLatticeInterfaces> findBackgroundInterfaces(const Quarvel::Volume& volume,
                                                                        const MeshingSettings& settings) {
  if (!settings.grading) return nullptr;
  return findGradedLatticeInterfaces(gradedLatticeSettings(volume, settings, nullptr));
}

TetMesh* buildGradedBackground(const Quarvel::Volume& volume, const MeshingSettings& settings,
                               const Quarvel::AbstractScalarField* sizing,
                               std::shared_ptr<const GradedLatticeInterfaces> interfaces) {
  GradedLatticeSettings lattice = gradedLatticeSettings(volume, settings, sizing);
  lattice.interfaces = std::move(interfaces);
  return buildGradedLattice(lattice);
}

TetMesh* buildGradedBackground(const Quarvel::Volume& volume, const MeshingSettings& settings,
                               const Quarvel::AbstractScalarField* sizing,
                               std::shared_ptr<const GradedLatticeInterfaces> interfaces,
                               const std::function<bool(size_t octants)>& admitOctants) {
  GradedLatticeSettings lattice = gradedLatticeSettings(volume, settings, sizing);
  lattice.interfaces = std::move(interfaces);
  lattice.admitOctants = admitOctants;
  return buildGradedLattice(lattice);
}

TetMesh* buildBackgroundLattice(const Quarvel::Volume& volume, const MeshingSettings& settings,
                                const Quarvel::AbstractScalarField* sizing,
                                std::shared_ptr<const GradedLatticeInterfaces> interfaces) {
  if (settings.grading) return buildGradedBackground(volume, settings, sizing, std::move(interfaces));
  BccLatticeSettings lattice;
  lattice.box = volume.bounds();
  lattice.targetLength = settings.cellSize;
  lattice.materialCount = volume.numberOfMaterials();
  lattice.cubicCells = settings.quality.enabled;
  return buildBccLattice(lattice);
}
