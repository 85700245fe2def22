// quarvel-mesh: meshes a label volume into a tet mesh file; the work is in the app library.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "app/MeshExitStatus.h"
#include "app/MeshProgram.h"
#include "output/FileWriter.h"

int main(int argc, char** argv) {
  // An interrupted run leaves no temporary mesh file behind.
  Quarvel::removeTemporaryFilesOnInterrupt();
  try {
    const std::vector<std::string> arguments(argv, argv + argc);
    return runMeshProgram(arguments, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
  } catch (const std::bad_alloc&) {
    // The run catches its own; this is for memory that runs out before or after it.
    Quarvel::removeOpenTemporaryFiles();
    std::fputs("quarvel-mesh: ran out of memory\n", stderr);
    return exitCode(MeshExitStatus::BadInput);
  }
}
