// Vector3: the double-precision 3-vector used for every position, direction and grid size.
#pragma once

#include <cmath>
#include <ostream>
#include <string>

struct Vector3 {
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;

  Vector3() = default;
  Vector3(double xValue, double yValue, double zValue) : x(xValue), y(yValue), z(zValue) {}

  Vector3& operator+=(const Vector3& b) {
    x += b.x;
    y += b.y;
    z += b.z;
    return *this;
  }
  Vector3& operator*=(double s) {
    x *= s;
    y *= s;
    z *= s;
    return *this;
  }
  // No test for zero: IEEE infinities and NaN pass through.
  Vector3& operator/=(double s) {
    x /= s;
    y /= s;
    z /= s;
    return *this;
  }

  // Index 0, 1, 2 is x, y, z; any other index throws the int -1. In the header, as length is:
  // the improvement stage's inner loops spend much of their time in them.
  double& operator[](int i) {
    switch (i) {
      case 0: return x;
      case 1: return y;
      case 2: return z;
      default: throw -1;
    }
  }
  const double& operator[](int i) const {
    switch (i) {
      case 0: return x;
      case 1: return y;
      case 2: return z;
      default: throw -1;
    }
  }

  double dot(const Vector3& b) const { return x * b.x + y * b.y + z * b.z; }
  Vector3 cross(const Vector3& b) const {
    return Vector3(y * b.z - z * b.y, z * b.x - x * b.z, x * b.y - y * b.x);
  }
  double sum() const { return x + y + z; }
  double length() const { return std::sqrt(x * x + y * y + z * z); }

  // "[x, y, z]" with each number in general notation, precision 5 (64 -> 64, 123456 -> 1.2346e+05).
  std::string toString() const;
};

inline bool operator==(const Vector3& a, const Vector3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
// A NaN component always differs.
inline bool operator!=(const Vector3& a, const Vector3& b) { return !(a == b); }
inline bool operator<=(const Vector3& a, const Vector3& b) { return a.x <= b.x && a.y <= b.y && a.z <= b.z; }
inline bool operator>=(const Vector3& a, const Vector3& b) { return a.x >= b.x && a.y >= b.y && a.z >= b.z; }
inline Vector3 operator+(const Vector3& a, const Vector3& b) { return Vector3(a.x + b.x, a.y + b.y, a.z + b.z); }
inline Vector3 operator-(const Vector3& a, const Vector3& b) { return Vector3(a.x - b.x, a.y - b.y, a.z - b.z); }
inline Vector3 operator*(const Vector3& a, double s) { return Vector3(a.x * s, a.y * s, a.z * s); }
inline Vector3 operator*(double s, const Vector3& a) { return Vector3(a.x * s, a.y * s, a.z * s); }

inline double dot(const Vector3& a, const Vector3& b) { return a.dot(b); }
inline Vector3 cross(const Vector3& a, const Vector3& b) { return a.cross(b); }
inline double length(const Vector3& a) { return a.length(); }
// a / length(a); a zero vector gives NaN components.
Vector3 normalize(const Vector3& a);

// Switches the stream to fixed notation with 3 decimals (and leaves it so), then writes "x y z".
std::ostream& operator<<(std::ostream& stream, const Vector3& a);

// low when value < low (tested first), else high when value > high, else value.
inline double clamp(double value, double low, double high) {
  if (value < low) return low;
  if (value > high) return high;
  return value;
}
