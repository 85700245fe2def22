// quarvel-mesh: meshes a label volume into a tet mesh file; the work is in the app library.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "app/MeshProgram.h"
#include "output/FileWriter.h"

int main(int argc, char** argv) {
  // An interrupted run leaves no temporary mesh file behind.
  Quarvel::removeTemporaryFilesOnInterrupt();
  const std::vector<std::string> arguments(argv, argv + argc);
  return runMeshProgram(arguments, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
