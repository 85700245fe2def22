// Exit statuses of quarvel-mesh; the README lists the same names and values. The mesher's own
// consistency checks can still end a run with the experiment's statuses (geometry/ExitStatus.h).
#pragma once

enum class MeshExitStatus : int {
  Success = 0,        // the mesh was written (also --help and --version)
  OutputFailed = 1,   // the output file cannot be written; nothing is left at its name
  BadInput = 2,       // a bad option, a bad or unreadable input volume, too little memory, no label to mesh
  MeshingFailed = 12  // the mesher made no mesh (no lattice fits the box and cell size)
};

constexpr int exitCode(MeshExitStatus status) { return static_cast<int>(status); }
