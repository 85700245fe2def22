// Dihedral angle range of a TetMesh for the .info file, and the dump of the first flat tet.
#include <cmath>
#include <iostream>

#include "mesh/TetMesh.h"

namespace {

// The angle formula uses this value of pi, not the library's, so results match to the last bit.
constexpr double kPi = 3.14159265;
constexpr float kFlatAngle = 180.0f;

// Stored through a volatile so that the double-to-float rounding cannot be folded away.
float toSingle(double value) {
  const volatile float rounded = static_cast<float>(value);
  return rounded;
}

void printFlatTetDump(const Tet* t) {
  std::cout << "bad tet, vert orders { ";
  for (int i = 0; i < 4; ++i) std::cout << (i > 0 ? ", " : "") << t->verts[i]->root()->order;
  std::cout << " } \n";
  // The Vector3 form leaves standard output in fixed notation with 3 decimals.
  std::cout << "\t vertex positions: {";
  for (int i = 0; i < 4; ++i) std::cout << (i > 0 ? ", " : "") << t->verts[i]->root()->pos;
  std::cout << "} \n";
  std::cout << "\t exterior?: {";
  for (int i = 0; i < 4; ++i) std::cout << (i > 0 ? ", " : "") << (t->verts[i]->exterior ? 1 : 0);
  std::cout << "} " << std::endl;
}

}  // namespace

void TetMesh::computeAngles() {
  // Kept in single precision: every new extreme is rounded to float before the next comparison.
  float minAngle = 180.0f;
  float maxAngle = 0.0f;
  for (Tet* t : tets) {
    Vector3 normals[4];
    for (int j = 0; j < 4; ++j) {
      const Vector3& a = t->verts[(j + 1) % 4]->root()->pos;
      const Vector3& b = t->verts[(j + 2) % 4]->root()->pos;
      const Vector3& c = t->verts[(j + 3) % 4]->root()->pos;
      const Vector3& d = t->verts[j]->root()->pos;
      Vector3 n = normalize((b - a).cross(c - a));
      const Vector3 w = normalize(d - a);
      if (w.dot(n) > 0) n = Vector3(-n.x, -n.y, -n.z);
      normals[j] = n;
    }
    for (int i = 0; i < 4; ++i) {
      for (int j = i + 1; j < 4; ++j) {
        const double cosine = clamp(normals[i].dot(normals[j]), -1.0, 1.0);
        const double angle = 180.0 - std::acos(cosine) * 180.0 / kPi;
        if (angle < minAngle) minAngle = toSingle(angle);
        if (angle > maxAngle) {
          maxAngle = toSingle(angle);
          if (maxAngle == kFlatAngle) {
            t->flagged = true;
            printFlatTetDump(t);
          }
        }
      }
    }
  }
  min_angle = minAngle;
  max_angle = maxAngle;
}
