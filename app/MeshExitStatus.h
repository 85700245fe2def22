// Exit statuses of quarvel-mesh; the README lists the same names and values. The mesher's own
// consistency checks can still end a run with the experiment's statuses (geometry/ExitStatus.h),
// 3 to 11 among them, so the program's own come after those.
#pragma once

enum class MeshExitStatus : int {
  Success = 0,        // the mesh was written (also --help and --version)
  OutputFailed = 1,   // the output file cannot be written; nothing is left at its name
  BadInput = 2,       // a bad option, a bad or unreadable input volume, too little memory, no label to mesh
  MeshingFailed = 12,  // the mesher made no mesh (no lattice fits the box and cell size), or an empty one
  StrictWarnings = 13,  // --strict and a warning about the mesh was printed; the mesh was written
  InvertedTets = 14     // the mesh was written, but some of its tets are inverted: solvers reject them
};

constexpr int exitCode(MeshExitStatus status) { return static_cast<int>(status); }
