// The background mesh source of the experiment: a BCC lattice over the volume's box.
#pragma once

class TetMesh;
namespace Quarvel {
class Volume;
}

// A new background mesh covering the volume's bounds, its vertices made for the volume's material
// count, or null when none can be made (no volume, an empty or non-finite box, or a lattice too
// large to index). The caller owns the mesh. The volume's sizing field is handed to the lattice,
// which keeps a uniform cell length for now.
TetMesh* createBackgroundMesh(const Quarvel::Volume* volume);
