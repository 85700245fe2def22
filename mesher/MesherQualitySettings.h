// The quality mode of the conforming mesher: violation fractions by edge class and cuts placed on
// the volume's own functions. Default-constructed it is off, and the mesher behaves as it always has.
#pragma once

struct MesherQualitySettings {
  // Off: every half-edge gets the default alpha and a cut interpolates the two lattice samples.
  bool enabled = false;

  // Violation fractions (of the edge length, from the vertex) by the direction of the edge in the
  // background mesh. On a lattice of cubic cells the axis-parallel edges are the long BCC edges
  // between cell corners or cell centres, the edges along a body diagonal are the short ones between
  // a corner and a centre, and edges along a face diagonal only occur in the boundary closure (from
  // a box-face centre to the corners of its face).
  float axisEdgeAlpha = 0.25f;
  float bodyDiagonalEdgeAlpha = 0.41f;
  float faceDiagonalEdgeAlpha = 0.3f;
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

  // The tuned quality mode.
  static MesherQualitySettings qualityMode() {
    MesherQualitySettings settings;
    settings.enabled = true;
    return settings;
  }
};
