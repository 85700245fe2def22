// quarvel-mesh as a library call: parse, read or make the volume, mesh it, write the mesh file
// and print the summary. Never ends the process; returns the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/LabelSource.h"
#include "app/MeshExitStatus.h"
#include "app/MeshOptions.h"
#include "app/MeshSummary.h"
#include "mesh/IndexedTetMesh.h"
#include "output/MeshFile.h"

// arguments[0] is the program name. The summary goes to out, progress and errors to err; the
// progress bar is drawn only when errIsTerminal.
int runMeshProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                   bool errIsTerminal);

// A mesh made by the stages of quarvel-mesh, before any file is written.
struct MeshedLabels {
  // Empty when the mesh was made; otherwise what quarvel-mesh prints after
  // "quarvel-mesh: <input>: ", and exitStatus is the status it ends with.
  std::string problem;
  int exitStatus = 0;
  // In world coordinates, every tet positively oriented; only the tets of labels not outside.
  // mesh.labels are indices into labelValues.
  IndexedTetMesh mesh;
  std::vector<int64_t> labelValues;
  // The figures of the summary and the JSON report (no writing stage).
  RunFigures figures;
  // The mesher's diagnostics, as quarvel-mesh prints them after "quarvel-mesh: ".
  std::vector<std::string> messages;
};

// The stages of quarvel-mesh on a volume the caller makes (the Python module's arrays), with the
// same checks, messages and mesh as a run on the same volume read from a file. makeSource is
// called in the volume stage and may throw Quarvel::InputError, which becomes the problem.
// options.input, output, reportPath and quiet are not read. progress, which may be empty, is
// called when each stage starts (fraction 0) and ends (fraction 1), on the calling thread.
// Meshing sets the process's thread budget and gathers std::cerr while the mesher runs, so one
// call at a time per process.
MeshedLabels meshLabels(const MeshOptions& options, const std::function<LabelSource()>& makeSource,
                        const std::string& inputName, const std::function<void(const std::string&, double)>& progress);

// How a run whose mesh was written ends: InvertedTets when the mesh holds an inverted tet (with or
// without --strict: a solver rejects such a mesh), else StrictWarnings under --strict with a
// warning, else Success.
MeshExitStatus statusOfWrittenMesh(const RunFigures& figures, bool strict);

// The worker threads of a run: --threads, or every core when it is not given.
int workerThreads(const MeshOptions& options);

// What the writers (and the tagged triangles) read of a mesh of meshLabels, with the file options
// of options (facets, Gmsh version, binary); it refers to meshed.
Quarvel::MeshFileContent fileContentOf(const MeshedLabels& meshed, const MeshOptions& options);

// Writes a mesh of meshLabels to path in the format its extension names, with the file options of
// options, as quarvel-mesh writes OUTPUT. Returns an empty string, or what quarvel-mesh prints
// after "quarvel-mesh: <path>: "; badName is then true when the name has no known extension, false
// when the file could not be written.
std::string writeMeshedLabels(const MeshedLabels& meshed, const std::string& path, const MeshOptions& options,
                              bool& badName);
