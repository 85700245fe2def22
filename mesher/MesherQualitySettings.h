// The quality mode of the conforming mesher: violation fractions by edge class and interface points
// placed on the volume's own functions. Default-constructed it is off, and the mesher behaves as it
// always has; the meshing call of the user's program turns it on.
#pragma once

struct MesherQualitySettings {
  // Off: every half-edge gets the default alpha and a cut interpolates the two lattice samples.
  // On, besides the fields below: a lattice vertex on the box surface warps only within it, a
  // box-exit cut follows its edge when an end moves, no point merges onto a vertex that stands
  // outside the box, the triple of a face leaving the box goes where its two materials meet on the
  // surface, and points of a tet that end at the same position merge before stencil filling.
  bool enabled = false;

  // Violation fractions (of the edge length, from the vertex) by the direction of the edge in the
  // background mesh. The long and short values are those that isosurface stuffing derives for this
  // lattice; on the blobby test volumes they measured best of the values around them (a long-edge
  // fraction of 0.3 lets slivers of under 1 degree through, 0.45 on short edges a flat tet). On a lattice of cubic cells the axis-parallel edges are the long BCC edges
  // between cell corners or cell centres, the edges along a body diagonal are the short ones between
  // a corner and a centre, and edges along a face diagonal only occur in the boundary closure (from
  // a box-face centre to the corners of its face).
  float axisEdgeAlpha = 0.25f;
  float bodyDiagonalEdgeAlpha = 0.41f;
  float faceDiagonalEdgeAlpha = 0.35f;
  // An edge counts as lying along an axis when its components off that axis are below this fraction
  // of its length (unitless).
  double directionTolerance = 1e-3;

  // When the warp target would flatten or invert a tet at the vertex, try the mean of the violating
  // points and then each of them, nearest first, before refusing the warp.
  bool tryOtherWarpTargets = true;

  // Cuts between two materials: the root of f_a - f_b along the edge, found on the volume's own
  // functions by a safeguarded secant search until the bracket is narrower than this fraction of
  // the edge, or after cutIterations steps.
  double cutTolerance = 1e-7;
  int cutIterations = 60;

  // Junctions on the volume's own functions: a triple goes where the three materials of its face
  // are equal inside the face, a quadruple point where the four of its tet are equal inside the
  // tet, each found by a safeguarded Newton search from the point the linear model gives (the
  // centroid for a quadruple point); where that finds no such point in the element the point stays
  // where it was. After snapping and warping, lattice vertices that points of three or four
  // materials merged onto, and the triples and quadruple points still there, go where their
  // materials are equal, when no stencil tet of theirs then has a dihedral angle below
  // junctionAngleFloor (degrees) or below the smallest one it had. A point does not merge onto a
  // vertex examined before when that would make the vertex join three or more materials farther
  // than junctionMergeReach of its mean edge length from where they are equal.
  bool junctionsOnMaterials = true;
  int junctionIterations = 30;
  // A search has converged once its Newton step is below this fraction of the element's longest
  // side (or of the distance it may go).
  double junctionTolerance = 1e-7;
  double junctionAngleFloor = 15.0;
  double junctionMergeReach = 0.25;

  // The tuned quality mode.
  static MesherQualitySettings qualityMode() {
    MesherQualitySettings settings;
    settings.enabled = true;
    return settings;
  }
};
