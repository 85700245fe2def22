// The background mesh source: the volume's box, material count and sizing field go to the lattice.
#include "driver/BackgroundMesh.h"

#include "driver/Constants.h"
#include "geometry/Volume.h"
#include "mesh/BccLattice.h"

TetMesh* createBackgroundMesh(const Quarvel::Volume* volume) {
  if (volume == nullptr) return nullptr;
  BccLatticeSettings settings;
  settings.box = volume->bounds();
  settings.targetLength = DriverConstants::kBackgroundTargetLength;
  settings.materialCount = volume->numberOfMaterials();
  settings.sizingField = volume->getSizingField();
  return buildBccLattice(settings);
}
