// The higher-order schemes of ScalarField<float>: tricubic Catmull-Rom (nested and polynomial),
// separable cubic convolution, cubic B-spline, and the gradients built on them.
#include "geometry/ScalarField.h"
#include "geometry/ScalarFieldDetail.h"

namespace Quarvel {
namespace {

// The grid a scheme reads: counts and samples, x fastest.
struct GridView {
  int counts[3];
  // Not owned: the view is built on the stack for one evaluation and must not outlive the field's
  // array.
  const float* data;

  double sample(int i, int j, int k) const {
    // The cast comes before the first product so that the whole index is computed in 64 bits; 2000
    // x 2000 x 1000 samples already exceed a 32-bit int.
    const long long index = (static_cast<long long>(k) * counts[1] + j) * counts[0] + i;
    return static_cast<double>(data[index]);
  }
};

// The 4 x 4 x 4 neighbourhood of indices base - 1 to base + 2 per axis, each clamped into range;
// s[i][j][k] has i along x. t holds the fractions, base the unclamped base indices.
struct Neighbourhood {
  double s[4][4][4];
  double t[3];
  // Kept unclamped because the border rule has to know whether a row really reached past the grid,
  // which the clamped reads no longer show.
  int base[3];
};

// Base index as an int. Far outside the grid every read is clamped anyway, so saturating the base
// keeps the border tests false there without overflowing the conversion.
int baseIndex(double base, int count) {
  // Written as a negated comparison so that NaN also ends here, before the cast to int.
  if (!(base > -4.0)) return -4;
  if (base > count + 4.0) return count + 4;
  return static_cast<int>(base);
}

// Clamps four indices per axis first and then combines them into 64 reads. On an axis of five
// samples, base 0 reads 0, 0, 1, 2 and base 3 reads 2, 3, 4, 4; the repeated end sample is what
// applyBorderRule later replaces in the schemes that call it.
Neighbourhood readNeighbourhood(const GridView& grid, const Vector3& g) {
  Neighbourhood n;
  const double gs[3] = {g.x, g.y, g.z};
  int indices[3][4];
  for (int axis = 0; axis < 3; ++axis) {
    const detail::AxisPosition p = detail::splitCoordinate(gs[axis]);
    n.t[axis] = p.t;
    n.base[axis] = baseIndex(p.base, grid.counts[axis]);
    // The offset is added to the double base, not to the saturated int, so clampIndex sees the
    // real position.
    for (int o = 0; o < 4; ++o) indices[axis][o] = detail::clampIndex(p.base + (o - 1), grid.counts[axis]);
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) n.s[i][j][k] = grid.sample(indices[0][i], indices[1][j], indices[2][k]);
  return n;
}

// One-dimensional Catmull-Rom through s1 (t = 0) and s2 (t = 1).
double catmullRom(double s0, double s1, double s2, double s3, double t) {
  // Horner form in t. The slope is (s2 - s0) / 2 at t = 0 and (s3 - s1) / 2 at t = 1, so
  // neighbouring cells meet with equal value and slope.
  return s1 + 0.5 * t * (s2 - s0 + t * (2.0 * s0 - 5.0 * s1 + 4.0 * s2 - s3 + t * (3.0 * (s1 - s2) + s3 - s0)));
}

// Catmull-Rom as a cubic in t: coefficient r is the sum over c of kCatmullRom[r][c] * s_c.
constexpr double kCatmullRom[4][4] = {
    {0.0, 1.0, 0.0, 0.0},
    {-0.5, 0.0, 0.5, 0.0},
    {1.0, -2.5, 2.0, -0.5},
    {-0.5, 1.5, -1.5, 0.5},
};

// The 64 coefficients a[i][j][k] of the tricubic Catmull-Rom polynomial in (tx, ty, tz).
void tricubicCoefficients(const Neighbourhood& n, double a[4][4][4]) {
  // One axis is transformed at a time, each pass turning a sample index into a power index. Three
  // passes of 256 products replace the 4096 that a direct sum over 64 samples for each of 64
  // coefficients would take.
  double alongZ[4][4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int r = 0; r < 4; ++r) {
        double c = 0.0;
        for (int k = 0; k < 4; ++k) c += kCatmullRom[r][k] * n.s[i][j][k];
        alongZ[i][j][r] = c;
      }
  double alongY[4][4][4];
  for (int i = 0; i < 4; ++i)
    for (int q = 0; q < 4; ++q)
      for (int r = 0; r < 4; ++r) {
        double c = 0.0;
        for (int j = 0; j < 4; ++j) c += kCatmullRom[q][j] * alongZ[i][j][r];
        alongY[i][q][r] = c;
      }
  // After this last pass p, q and r are the powers of tx, ty and tz, the order in which the
  // callers pair them with their power tables.
  for (int p = 0; p < 4; ++p)
    for (int q = 0; q < 4; ++q)
      for (int r = 0; r < 4; ++r) {
        double c = 0.0;
        for (int i = 0; i < 4; ++i) c += kCatmullRom[p][i] * alongY[i][q][r];
        a[p][q][r] = c;
      }
}

// Powers t^0 to t^3 and their derivatives 0, 1, 2t, 3t^2.
void powers(double t, double value[4], double derivative[4]) {
  // t is a fraction of a grid step, so the derivatives, and the gradients built from them, are per
  // grid unit.
  value[0] = 1.0;
  value[1] = t;
  value[2] = t * t;
  value[3] = t * t * t;
  derivative[0] = 0.0;
  derivative[1] = 1.0;
  derivative[2] = 2.0 * t;
  derivative[3] = 3.0 * t * t;
}

// A row of four values that reaches exactly one index past either end of its axis (base - 1 == -1,
// or base + 2 == count) would be flattened by the clamped read; extrapolate it quadratically instead.
void applyBorderRule(double row[4], int base, int count) {
  // Continues the parabola through the three inner values: 1, 4, 9 in row[1] to row[3] give 3 - 12
  // + 9 = 0 for row[0]. Rows reaching two or more indices outside match neither test and keep
  // their clamped values.
  if (base - 1 == -1) row[0] = 3.0 * row[1] - 3.0 * row[2] + row[3];
  // The mirror case at the upper end: 1, 4, 9 in row[0] to row[2] give 1 - 12 + 27 = 16.
  if (base + 2 == count) row[3] = row[0] - 3.0 * row[1] + 3.0 * row[2];
}

// The border rule along every axis of the neighbourhood, x first, then y, then z.
void applyBorderRule(Neighbourhood& n, const GridView& grid) {
  // Lines along x and y are not contiguous in s, so they go through this copy; z lines are passed
  // in place. Later axes read what earlier ones wrote, so entries outside two or three borders at
  // once are extrapolated from already extrapolated values.
  double row[4];
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) {
      for (int o = 0; o < 4; ++o) row[o] = n.s[o][j][k];
      applyBorderRule(row, n.base[0], grid.counts[0]);
      for (int o = 0; o < 4; ++o) n.s[o][j][k] = row[o];
    }
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) {
      for (int o = 0; o < 4; ++o) row[o] = n.s[i][o][k];
      applyBorderRule(row, n.base[1], grid.counts[1]);
      for (int o = 0; o < 4; ++o) n.s[i][o][k] = row[o];
    }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) applyBorderRule(n.s[i][j], n.base[2], grid.counts[2]);
}

// The cubic convolution kernel with a = -0.5.
double convolutionKernel(double u) {
  // u is a distance and must not be negative. The kernel is 1 at 0 and 0 at 1 and 2, where its
  // pieces also meet, so interpolation with it returns the samples themselves at the grid points.
  if (u <= 1.0) return 1.5 * u * u * u - 2.5 * u * u + 1.0;
  if (u < 2.0) return -0.5 * u * u * u + 2.5 * u * u - 4.0 * u + 2.0;
  return 0.0;
}

}  // namespace

// Nests 16 + 4 + 1 one-dimensional interpolations. It applies no border rule, so next to the
// border the clamped end sample is used twice; separableCubicValueAt differs there.
template <typename S>
double ScalarField<S>::cubicValueAt(double x, double y, double z) const {
  const GridView grid{{width, height, depth}, data};
  const Neighbourhood n = readNeighbourhood(grid, gridCoordinates(x, y, z));
  // Along z within each (x, y) column, then along y, then along x.
  double columns[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      columns[i][j] = catmullRom(n.s[i][j][0], n.s[i][j][1], n.s[i][j][2], n.s[i][j][3], n.t[2]);
  double rows[4];
  for (int i = 0; i < 4; ++i) rows[i] = catmullRom(columns[i][0], columns[i][1], columns[i][2], columns[i][3], n.t[1]);
  return catmullRom(rows[0], rows[1], rows[2], rows[3], n.t[0]);
}

// Gives the same polynomial as cubicValueAt up to rounding, but through explicit coefficients, the
// form tricubicGradientAt needs for its derivatives.
template <typename S>
double ScalarField<S>::tricubicValueAt(double x, double y, double z) const {
  const GridView grid{{width, height, depth}, data};
  const Neighbourhood n = readNeighbourhood(grid, gridCoordinates(x, y, z));
  double a[4][4][4];
  tricubicCoefficients(n, a);
  // powers fills both tables; the derivatives are not needed for a value, so one array takes all
  // three.
  double px[4], py[4], pz[4], unused[4];
  powers(n.t[0], px, unused);
  powers(n.t[1], py, unused);
  powers(n.t[2], pz, unused);
  double sum = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) sum += a[i][j][k] * px[i] * py[j] * pz[k];
  return sum;
}

// Differentiates the polynomial of tricubicValueAt: each component uses the derivative table on
// its own axis and plain powers on the other two. Where all four reads of an axis clamp to one
// sample, the slope there is zero up to rounding, since rows 1 to 3 of kCatmullRom each sum to
// zero.
template <typename S>
Vector3 ScalarField<S>::tricubicGradientAt(double x, double y, double z) const {
  const GridView grid{{width, height, depth}, data};
  const Neighbourhood n = readNeighbourhood(grid, gridCoordinates(x, y, z));
  double a[4][4][4];
  tricubicCoefficients(n, a);
  double px[4], py[4], pz[4], dx[4], dy[4], dz[4];
  powers(n.t[0], px, dx);
  powers(n.t[1], py, dy);
  powers(n.t[2], pz, dz);
  Vector3 gradient;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) {
        gradient.x += a[i][j][k] * dx[i] * py[j] * pz[k];
        gradient.y += a[i][j][k] * px[i] * dy[j] * pz[k];
        gradient.z += a[i][j][k] * px[i] * py[j] * dz[k];
      }
  return gradient;
}

// Differentiates the trilinear blend of valueAt exactly. Each component is the difference between
// opposite cell faces, weighted by the fractions of the other two axes, so it can jump from one
// cell to the next.
template <typename S>
Vector3 ScalarField<S>::linearGradientAt(double x, double y, double z) const {
  const GridView grid{{width, height, depth}, data};
  const Vector3 g = gridCoordinates(x, y, z);
  const double gs[3] = {g.x, g.y, g.z};
  int index[3][2];
  double w[3][2];
  for (int axis = 0; axis < 3; ++axis) {
    const detail::AxisPosition p = detail::splitCoordinate(gs[axis]);
    index[axis][0] = detail::clampIndex(p.base, grid.counts[axis]);
    // Past the border both indices clamp to the same sample, which makes the difference along that
    // axis zero, in line with the constant value there.
    index[axis][1] = detail::clampIndex(p.base + 1.0, grid.counts[axis]);
    w[axis][0] = 1.0 - p.t;
    w[axis][1] = p.t;
  }
  double s[2][2][2];
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 2; ++c) s[a][b][c] = grid.sample(index[0][a], index[1][b], index[2][c]);
  // Per grid unit: the derivative of the blend with respect to the fractions.
  Vector3 gradient;
  // The x weights are absent because the blend is linear in the x fraction: its derivative is just
  // s[1] minus s[0].
  for (int b = 0; b < 2; ++b)
    for (int c = 0; c < 2; ++c) gradient.x += w[1][b] * w[2][c] * (s[1][b][c] - s[0][b][c]);
  for (int a = 0; a < 2; ++a)
    for (int c = 0; c < 2; ++c) gradient.y += w[0][a] * w[2][c] * (s[a][1][c] - s[a][0][c]);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) gradient.z += w[0][a] * w[1][b] * (s[a][b][1] - s[a][b][0]);
  return gradient;
}

template <typename S>
Vector3 ScalarField<S>::differenceGradientAt(double x, double y, double z) const {
  // The divisor 0.02 below is twice this step; the two must change together. While both probes of
  // an axis stay in one cell, the result equals linearGradientAt times inverseSpacing on that
  // axis, up to rounding.
  constexpr double kStep = 0.01;  // world units
  const double xMinus = valueAt(x - kStep, y, z);
  const double xPlus = valueAt(x + kStep, y, z);
  const double yMinus = valueAt(x, y - kStep, z);
  const double yPlus = valueAt(x, y + kStep, z);
  const double zMinus = valueAt(x, y, z - kStep);
  const double zPlus = valueAt(x, y, z + kStep);
  return Vector3((xPlus - xMinus) / 0.02, (yPlus - yMinus) / 0.02, (zPlus - zMinus) / 0.02);
}

// The arguments are the distances from t to samples at -1, 0, 1 and 2, so t must lie in [0, 1]. At
// t = 0.5 the weights are -0.0625, 0.5625, 0.5625, -0.0625, which sum to 1.
template <typename S>
double ScalarField<S>::cubicInterpolate(double s0, double s1, double s2, double s3, double t) const {
  return convolutionKernel(t + 1.0) * s0 + convolutionKernel(t) * s1 + convolutionKernel(1.0 - t) * s2 +
         convolutionKernel(2.0 - t) * s3;
}

// Recurses from x to y to z: four cubicPassY calls, each making four cubicPassZ calls, each
// reading four samples. Every level applies the border rule to its own row before interpolating,
// so the order within each level matters.
template <typename S>
double ScalarField<S>::separableCubicValueAt(double x, double y, double z) const {
  const Vector3 g = gridCoordinates(x, y, z);
  const detail::AxisPosition p = detail::splitCoordinate(g.x);
  double row[4];
  // The index is handed down unclamped; cubicPassZ clamps it just before reading.
  for (int o = 0; o < 4; ++o) row[o] = cubicPassY(p.base + (o - 1), g.y, g.z);
  applyBorderRule(row, baseIndex(p.base, width), width);
  return cubicInterpolate(row[0], row[1], row[2], row[3], p.t);
}

template <typename S>
double ScalarField<S>::cubicPassY(double xIndex, double y, double z) const {
  const detail::AxisPosition p = detail::splitCoordinate(y);
  double row[4];
  for (int o = 0; o < 4; ++o) row[o] = cubicPassZ(xIndex, p.base + (o - 1), z);
  // Must see the unclamped base: a row from outside the grid was computed from the repeated edge
  // sample and is replaced here by the extrapolated one.
  applyBorderRule(row, baseIndex(p.base, height), height);
  return cubicInterpolate(row[0], row[1], row[2], row[3], p.t);
}

// The innermost pass and the only one that touches the samples. x and y are fixed indices here, so
// only z is interpolated and extrapolated.
template <typename S>
double ScalarField<S>::cubicPassZ(double xIndex, double yIndex, double z) const {
  const GridView grid{{width, height, depth}, data};
  const detail::AxisPosition p = detail::splitCoordinate(z);
  const int i = detail::clampIndex(xIndex, width);
  const int j = detail::clampIndex(yIndex, height);
  double row[4];
  for (int o = 0; o < 4; ++o) row[o] = grid.sample(i, j, detail::clampIndex(p.base + (o - 1), depth));
  applyBorderRule(row, baseIndex(p.base, depth), depth);
  return cubicInterpolate(row[0], row[1], row[2], row[3], p.t);
}

// Weight of the sample at offset i - 1 from the base, for i in 0 to 3 and t in [0, 1]. At t = 0
// the weights are 1/6, 4/6, 1/6, 0, so the scheme smooths instead of passing through the samples:
// neighbours 0, 6, 0 give 4.
template <typename S>
double ScalarField<S>::bsplineWeight(int i, double t) const {
  const double signedU = t + 1.0 - i;
  const double u = signedU < 0.0 ? -signedU : signedU;
  if (u > 1.0) return (2.0 - u) * (2.0 - u) * (2.0 - u) / 6.0;
  return (3.0 * u * u * u - 6.0 * u * u + 4.0) / 6.0;
}

template <typename S>
double ScalarField<S>::bsplineWeightDerivative(int i, double t) const {
  const double signedU = t + 1.0 - i;
  const double u = signedU < 0.0 ? -signedU : signedU;
  const double derivative = u > 1.0 ? -(2.0 - u) * (2.0 - u) / 2.0 : 1.5 * u * u - 2.0 * u;
  // The weight depends on the absolute distance, so the chain rule flips the sign left of the
  // sample. At t = 0 this gives -0.5, 0, 0.5, 0, the central difference of the two neighbours.
  return signedU < 0.0 ? -derivative : derivative;
}

template <typename S>
double ScalarField<S>::bsplineValueAt(double x, double y, double z) const {
  const GridView grid{{width, height, depth}, data};
  Neighbourhood n = readNeighbourhood(grid, gridCoordinates(x, y, z));
  // Keeps linear data linear up to the border: for end samples 2, 3, 4 the row starts with 1 and
  // the first sample evaluates to (1 + 8 + 3) / 6 = 2, where the clamped 2 would give 13/6.
  applyBorderRule(n, grid);
  double sum = 0.0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k)
        sum += bsplineWeight(i, n.t[0]) * bsplineWeight(j, n.t[1]) * bsplineWeight(k, n.t[2]) * n.s[i][j][k];
  return sum;
}

// Uses the same bordered neighbourhood as bsplineValueAt, so it is the derivative of that value
// within a cell. The weights are tabulated per axis first, since each is used in many of the 64
// terms.
template <typename S>
Vector3 ScalarField<S>::bsplineGradientAt(double x, double y, double z) const {
  const GridView grid{{width, height, depth}, data};
  Neighbourhood n = readNeighbourhood(grid, gridCoordinates(x, y, z));
  applyBorderRule(n, grid);
  double w[3][4], dw[3][4];
  for (int axis = 0; axis < 3; ++axis)
    for (int o = 0; o < 4; ++o) {
      w[axis][o] = bsplineWeight(o, n.t[axis]);
      dw[axis][o] = bsplineWeightDerivative(o, n.t[axis]);
    }
  // Per grid unit.
  Vector3 gradient;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 4; ++k) {
        gradient.x += dw[0][i] * w[1][j] * w[2][k] * n.s[i][j][k];
        gradient.y += w[0][i] * dw[1][j] * w[2][k] * n.s[i][j][k];
        gradient.z += w[0][i] * w[1][j] * dw[2][k] * n.s[i][j][k];
      }
  return gradient;
}

// The class itself is instantiated with the trilinear part; these members live here.
template double ScalarField<float>::cubicValueAt(double, double, double) const;
// The definitions are visible only in this file, so a member added here needs its own line, or its
// users and the class's virtual table fail to link.
template double ScalarField<float>::tricubicValueAt(double, double, double) const;
template Vector3 ScalarField<float>::tricubicGradientAt(double, double, double) const;
template Vector3 ScalarField<float>::linearGradientAt(double, double, double) const;
template Vector3 ScalarField<float>::differenceGradientAt(double, double, double) const;
template double ScalarField<float>::separableCubicValueAt(double, double, double) const;
template double ScalarField<float>::cubicPassY(double, double, double) const;
template double ScalarField<float>::cubicPassZ(double, double, double) const;
template double ScalarField<float>::cubicInterpolate(double, double, double, double, double) const;
template double ScalarField<float>::bsplineWeight(int, double) const;
template double ScalarField<float>::bsplineWeightDerivative(int, double) const;
template double ScalarField<float>::bsplineValueAt(double, double, double) const;
template Vector3 ScalarField<float>::bsplineGradientAt(double, double, double) const;

}  // namespace Quarvel
