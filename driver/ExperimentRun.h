// The experiment stages run between parsing the arguments and writing the report.
#pragma once

#include <functional>
#include <string>

struct ExperimentSettings;
class TetMesh;
namespace Quarvel {
class Volume;
}

// Volume, sizing field, background mesh, the three mesh writes and the conforming mesher. When no
// background mesh can be made it prints a message on standard error and ends the run with
// ExitStatus::NoBackgroundMesh. Nothing it creates is released before the process ends.
void runExperimentStages(const ExperimentSettings& settings);

// Called after each stage with the stage's name; used to time the stages from outside.
using StageHook = std::function<void(const std::string& stage)>;

// The same stages with afterStage called after each one (it may be empty). Returns the final mesh.
TetMesh* runExperimentStages(const ExperimentSettings& settings, const StageHook& afterStage);

// The mesh-improvement hook between the two background-mesh writes; it leaves the mesh unchanged.
void improveMesh(TetMesh* mesh);

// The background mesh of the volume, or, when none can be made, a message on standard error and
// the end of the run with ExitStatus::NoBackgroundMesh.
TetMesh* backgroundMeshOrEndRun(const Quarvel::Volume* volume);
