// Vector3 operations that need the library: the two text forms.
#include "geometry/Vector3.h"

#include <cmath>
#include <iomanip>
#include <sstream>

std::string Vector3::toString() const {
  // A fresh stream starts in general notation, so precision 5 counts significant digits: 12.34567
  // gives 12.346.
  std::ostringstream text;
  text << std::setprecision(5) << "[" << x << ", " << y << ", " << z << "]";
  return text.str();
}

Vector3 normalize(const Vector3& a) {
  const double l = a.length();
  return Vector3(a.x / l, a.y / l, a.z / l);
}

std::ostream& operator<<(std::ostream& stream, const Vector3& a) {
  // After std::fixed the precision counts decimals instead, so 64 is written as 64.000.
  stream << std::fixed << std::setprecision(3) << a.x << " " << a.y << " " << a.z;
  return stream;
}
