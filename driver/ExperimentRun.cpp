// The experiment stages, in their fixed order.
#include "driver/ExperimentRun.h"

#include <chrono>
#include <iostream>

#include "driver/BackgroundMesh.h"
#include "driver/Constants.h"
#include "driver/ExperimentSettings.h"
#include "geometry/ExitStatus.h"
#include "geometry/Volume.h"
#include "mesh/TetMesh.h"
#include "mesher/ConformingMesher.h"
#include "sizing/SizingField.h"

namespace {

// The three writers of one mesh under one stem, echo off; each is reported as its own stage.
void writeMesh(TetMesh* mesh, const std::string& base, bool attributes, const StageHook& afterStage,
               const std::string& stem) {
  mesh->writeNodeEle(base, false, attributes, attributes);
  afterStage(stem + " .node/.ele");
  mesh->writePly(base, false);
  afterStage(stem + " .ply");
  mesh->writeInfo(base, false);
  afterStage(stem + " .info");
}

}  // namespace

void improveMesh(TetMesh*) {}

TetMesh* backgroundMeshOrEndRun(const Quarvel::Volume* volume) {
  TetMesh* mesh = createBackgroundMesh(volume);
  if (mesh == nullptr) {
    const Vector3 size = volume != nullptr ? volume->bounds().size : Vector3();
    Quarvel::endRun(Quarvel::ExitStatus::NoBackgroundMesh, std::cerr,
                    "No background mesh could be made for the volume box of size " + size.toString() +
                        "; the mesher does not run.");
  }
  return mesh;
}

void runExperimentStages(const ExperimentSettings& settings) { runExperimentStages(settings, StageHook()); }

TetMesh* runExperimentStages(const ExperimentSettings& settings, const StageHook& hook) {
  const StageHook afterStage = hook ? hook : [](const std::string&) {};

  // 1. The synthetic multi-material volume.
  Quarvel::Volume* volume = settings.createVolume();
  afterStage("volume");

  // 2. The sizing field, attached to the volume.
  Quarvel::ScalarField<float>* sizingField =
      createSizingField(volume, DriverConstants::kInverseLipschitz, DriverConstants::kSizingResolution,
                        DriverConstants::kSizingFactor, DriverConstants::kSizingPadding,
                        DriverConstants::kAdaptiveSizing);
  volume->setSizingField(sizingField);
  afterStage("sizing field");

  // 3. The background mesh; without one nothing below can run.
  TetMesh* mesh = backgroundMeshOrEndRun(volume);
  afterStage("lattice");

  // 4. The background mesh as generated.
  writeMesh(mesh, settings.path + "/particlemesh", false, afterStage, "particlemesh");

  // 5. The improvement hook.
  improveMesh(mesh);
  afterStage("improveMesh");

  // 6. The background mesh after the hook.
  writeMesh(mesh, settings.path + "/stellarmesh", false, afterStage, "stellarmesh");

  // 7. The conforming mesher, in place; destroying it leaves the mesh with the driver.
  const auto start = std::chrono::steady_clock::now();
  ConformingMesher* mesher = new ConformingMesher(volume);
  mesher->setBackgroundMesh(mesh);
  afterStage("setBackgroundMesh");
  mesher->buildAdjacency();
  afterStage("buildAdjacency");
  mesher->sampleVolume(true);
  afterStage("sampleVolume");
  mesher->computeAlphas(true);
  afterStage("computeAlphas");
  mesher->computeInterfaces(true);
  afterStage("computeInterfaces");
  mesher->generalizeTets(true);
  afterStage("generalizeTets");
  mesher->snapAndWarp();
  afterStage("snapAndWarp");
  mesher->stencilTets(true);
  afterStage("stencilTets");
  delete mesher;
  mesh->time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // 8. The conforming result, with each tet's material label and parent.
  writeMesh(mesh, settings.path + "/quarvelmesh", true, afterStage, "quarvelmesh");
  return mesh;
}
