// quarvel-mesh: meshes a label volume into a tet mesh file; the work is in the app library.
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "app/MeshProgram.h"
#include "output/FileWriter.h"

namespace {

// An interrupted run leaves no temporary mesh file behind, then ends as the signal would.
void removeTemporaryFilesAndStop(int signalNumber) {
  Quarvel::removeOpenTemporaryFiles();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

int main(int argc, char** argv) {
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP}) std::signal(signalNumber, removeTemporaryFilesAndStop);
  const std::vector<std::string> arguments(argv, argv + argc);
  return runMeshProgram(arguments, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
