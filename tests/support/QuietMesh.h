// A test-owned TetMesh whose destructor line does not clutter the test output.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "mesh/TetMesh.h"

namespace MeshFixtures {

// A mesh whose destructor message does not clutter the test output.
struct QuietMesh {
  std::unique_ptr<TetMesh> mesh = std::make_unique<TetMesh>();
  ~QuietMesh() {
    testing::internal::CaptureStdout();
    mesh.reset();
    testing::internal::GetCapturedStdout();
  }
  TetMesh& operator*() { return *mesh; }
  TetMesh* operator->() { return mesh.get(); }
};

}  // namespace MeshFixtures
