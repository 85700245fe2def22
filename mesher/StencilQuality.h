// How good the stencil tets of one background tet would be with its points where they stand:
// what the quality mode asks before it moves an interface point inside its element.
#pragma once

#include "mesh/TetMesh.h"
#include "mesh/TetTopology.h"

// The smallest dihedral angle (radians) of the stencil rows of a tet's points whose corners are four
// different roots; -1 when one of them is flat or inverted.
double worstStencilAngle(Vertex* const points[kInterfacePointCount]);
