// Vector3 operations that need the library: square root and the two text forms.
#include "geometry/Vector3.h"

#include <cmath>
#include <iomanip>
#include <sstream>

// Indexing hands out references to the members themselves, so writing v[1] changes y, while
// normalize builds a new vector from length().
double& Vector3::operator[](int i) {
  switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    default: throw -1;
  }
}

const double& Vector3::operator[](int i) const {
  switch (i) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    default: throw -1;
  }
}

// The squares can overflow first: a component of 1e200 gives infinity, and normalize then returns
// zeros.
double Vector3::length() const { return std::sqrt(x * x + y * y + z * z); }

std::string Vector3::toString() const {
  std::ostringstream text;
  // Five significant digits, not decimals: 0.123456 becomes 0.12346.
  text << std::setprecision(5) << "[" << x << ", " << y << ", " << z << "]";
  return text.str();
}

Vector3 normalize(const Vector3& a) {
  const double l = a.length();
  return Vector3(a.x / l, a.y / l, a.z / l);
}

std::ostream& operator<<(std::ostream& stream, const Vector3& a) {
  // Small components lose their digits here: 0.0004 is written as 0.000.
  stream << std::fixed << std::setprecision(3) << a.x << " " << a.y << " " << a.z;
  return stream;
}
