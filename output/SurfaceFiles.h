// Surfaces taken from the written tet mesh, for viewing, printing and coupling: one closed
// surface around each label and one surface per interface, on the same points as the tets.
#pragma once

#include <optional>
#include <string>

#include "output/MeshFile.h"

namespace Quarvel {

enum class SurfaceFormat { Ply, Stl };

// "ply" or "stl", or none.
std::optional<SurfaceFormat> surfaceFormatNamed(const std::string& name);

// Writes into folder (made when missing) label_<value>.<ext> for each label of the tets, the
// boundary of its tets oriented outward, and interface_<A>_<B>.<ext> for each pair of labels
// whose tets share triangles (A < B), oriented from A into B. PLY is binary little-endian with
// Float64 points and shared vertices; STL is binary with Float32 corners and normals, as that
// format has them. Each file is written to a temporary beside it and renamed when complete.
// Returns an empty string, or the reason (the files renamed before it stay).
std::string writeSurfaceFiles(const std::string& folder, SurfaceFormat format, const MeshFileContent& content);

}  // namespace Quarvel
