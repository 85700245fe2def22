// The graded background lattice of the meshing call: its sizing field, computed from the volume
// without writing any file (the sizing builder's steps run one by one, the result stays in
// memory), and the lattice built on it; and the choice between it and the uniform lattice.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "geometry/ScalarField.h"

namespace Quarvel {
class AbstractScalarField;
class Volume;
}  // namespace Quarvel
class TetMesh;
struct MeshingSettings;
struct GradedLatticeInterfaces;

// A sizing field together with the samples it reads (the field does not own them).
struct LatticeSizing {
  std::vector<float> samples;
  std::unique_ptr<Quarvel::ScalarField<float>> field;
};

// The sizing field of the volume in volume units, on a grid of scale voxels per volume unit over
// the volume's box, with the Lipschitz slope and the feature-size analysis of the experiment's
// sizing field (adaptive) or one voxel of feature size on the interface (not adaptive). Null when
// the box is less than one voxel long on an axis. threads run its labelling and interface searches.
std::unique_ptr<LatticeSizing> latticeSizing(const Quarvel::Volume& volume, double scale, bool adaptive,
                                             int threads = 1);

// The sizing field meshVolume grades its lattice by: adaptive, at one voxel per finest cell.
std::unique_ptr<LatticeSizing> gradingSizing(const Quarvel::Volume& volume, const MeshingSettings& settings);

// The finest cells of the graded lattice that the volume's materials keep at the finest width,
// found without the sizing field, so that they may be found while it is computed; null when the
// settings do not grade or leave the interfaces to the sizing field.
std::shared_ptr<const GradedLatticeInterfaces> findBackgroundInterfaces(const Quarvel::Volume& volume,
                                                                        const MeshingSettings& settings);

// The graded lattice over the volume's box for the settings' cell sizes, split to the finest
// width wherever the volume's dominant material changes along a lattice edge (unless the settings
// leave that to the sizing field); interfaces, when given, are those findBackgroundInterfaces
// found for the same volume and settings. Null when none can be made. The caller owns the mesh.
TetMesh* buildGradedBackground(const Quarvel::Volume& volume, const MeshingSettings& settings,
                               const Quarvel::AbstractScalarField* sizing,
                               std::shared_ptr<const GradedLatticeInterfaces> interfaces = nullptr);

// The same, stopped by admitOctants before any tet is made (see GradedLatticeSettings).
TetMesh* buildGradedBackground(const Quarvel::Volume& volume, const MeshingSettings& settings,
                               const Quarvel::AbstractScalarField* sizing,
                               std::shared_ptr<const GradedLatticeInterfaces> interfaces,
                               const std::function<bool(size_t octants)>& admitOctants);

// The background lattice meshVolume starts from: the graded one when the settings grade (sizing
// and interfaces as for buildGradedBackground), else the uniform lattice of edge cellSize, with
// cubic cells in the quality mode. Null when none can be made. The caller owns the mesh.
TetMesh* buildBackgroundLattice(const Quarvel::Volume& volume, const MeshingSettings& settings,
                                const Quarvel::AbstractScalarField* sizing,
                                std::shared_ptr<const GradedLatticeInterfaces> interfaces = nullptr);
