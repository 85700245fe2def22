// quarvel-mesh: the order of a run, its checks and its output to the person running it.
#include "app/MeshProgram.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <new>
#include <sstream>
#include <thread>
#include <utility>

#include "app/LabelSource.h"
#include "app/MeshExitStatus.h"
#include "app/MeshOptions.h"
#include "app/MeshProgramDetail.h"
#include "app/MeshSummary.h"
#include "app/ProgressPrinter.h"
#include "geometry/GeometryHelpers.h"
#include "geometry/ParallelRunner.h"
#include "geometry/Volume.h"
#include "improve/QualityReport.h"
#include "fidelity/ComponentRepairs.h"
#include "fidelity/LabelComponents.h"
#include "fidelity/LabelDetail.h"
#include "fidelity/StrayPieces.h"
#include "input/LabelVolume.h"
#include "input/MemoryLimit.h"
#include "meshing/MeshVolume.h"
#include "output/FileWriter.h"
#include "output/MeshFile.h"
#include "output/SurfaceFiles.h"

namespace {

constexpr const char* kProgram = "quarvel-mesh";
// The program's own stages around meshVolume's: volume, stray pieces (unless kept), fidelity,
// components, world, quality and writing.
constexpr int kOwnStages = 6;

constexpr const char* kUnknownFormat =
    "unknown mesh format; the name must end in .vtu, .msh, .mesh, .node, .xdmf or .inp";

// Peak bytes per background lattice cell through the mesher's phases: measured 5.6 to 7.2 kB per
// graded cell (in snapping and warping or the stencil stage) on the blobby volume of 128^3 voxels
// with 8 materials and the benchmark's label volumes of 7 and 16 labels, on one thread and on
// four; these figures lie within 12 % of each.
constexpr double kBytesPerLatticeCell = 5500.0;
constexpr double kBytesPerLatticeCellPerMaterial = 100.0;
// Before the graded lattice is built only its finest cells are known, and the sizing field takes
// one sizing voxel per finest cell: several grids of a double and a flag each, the interface flags
// and the lattice's material samples.
constexpr double kBytesPerFinestGradedCell = 160.0;
// The widest cell of the graded lattice when --max-cell-size is not given, in cell sizes: the
// meshing call's own default, stated here so that the summary can name it.
constexpr double kDefaultMaximumCells = 16.0;

// "more than the 12 GiB of physical memory of this machine": the limit with what sets it.
std::string limitText(const Quarvel::MemoryLimit& limit) {
  return "more than the " + Quarvel::memoryText(limit.bytes) + " of " + limit.source;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why a file cannot be created at path, or empty when it can (as far as can be told before).
std::string unwritableProblem(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return "is a folder";
  const std::string folder = folderOf(path);
  if (stat(folder.c_str(), &status) != 0) return "cannot write into " + folder + ": " + std::strerror(errno);
  if (!S_ISDIR(status.st_mode)) return "cannot write into " + folder + ": not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0) return "cannot write into " + folder + ": " + std::strerror(errno);
  return std::string();
}

std::string labelList(const std::vector<int64_t>& labels) {
  std::string text;
  for (size_t i = 0; i < labels.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(labels[i]);
  return text;
}

// The mesher's phases write diagnostics on standard error ("WARNING: ..."); while this is alive
// they are gathered instead, so that they do not break the progress lines, and passed on once as
// one line per distinct message with its count.
class GatheredErrorStream {
 public:
  GatheredErrorStream() : saved(std::cerr.rdbuf(sink.rdbuf())) {}
  ~GatheredErrorStream() { std::cerr.rdbuf(saved); }
  GatheredErrorStream(const GatheredErrorStream&) = delete;
  GatheredErrorStream& operator=(const GatheredErrorStream&) = delete;

  // Distinct lines in order of first appearance, with their counts.
  std::vector<std::pair<std::string, int>> lines() const {
    std::vector<std::pair<std::string, int>> counted;
    std::istringstream text(sink.str());
    for (std::string line; std::getline(text, line);) {
      if (line.empty()) continue;
      auto found = std::find_if(counted.begin(), counted.end(), [&](const auto& c) { return c.first == line; });
      if (found == counted.end()) {
        counted.emplace_back(line, 1);
      } else {
        ++found->second;
      }
    }
    return counted;
  }

 private:
  std::ostringstream sink;
  std::streambuf* saved;
};

// The mesher's phases end the process themselves on an internal check that fails, with a message
// on the standard output that meshVolume silences. While meshing, this names the input on
// standard error if the process ends that way; the exit status tells which check it was.
class MesherEndGuard {
 public:
  explicit MesherEndGuard(const std::string& input) {
    std::snprintf(line, sizeof line, "%s: %s: the mesher stopped on an internal check (see the exit status)\n",
                  kProgram, input.c_str());
    static const bool registered = std::atexit(report) == 0;
    (void)registered;
    active = this;
  }
  ~MesherEndGuard() { active = nullptr; }
  MesherEndGuard(const MesherEndGuard&) = delete;
  MesherEndGuard& operator=(const MesherEndGuard&) = delete;

 private:
  static void report() {
    if (active != nullptr) std::fputs(active->line, stderr);
  }
  static inline MesherEndGuard* active = nullptr;
  char line[4200];
};

// Both estimates of a blobby run come before its volume is made, which takes a while for a large
// box; empty when the run fits in memory.
// The memory a run may take: --max-memory, or what the machine and the process's limits allow.
Quarvel::MemoryLimit memoryLimitOf(const MeshOptions& options) {
  return options.maxMemory > 0.0 ? Quarvel::MemoryLimit{options.maxMemory, "memory --max-memory allows"}
                                 : Quarvel::memoryLimit();
}

std::string blobbyMemoryProblem(const MeshOptions& options, const Quarvel::MemoryLimit& memory) {
  const int* d = options.blobbyDimensions;
  const double cellSize = options.cellSize > 0.0 ? options.cellSize : 2.0;  // unit voxels
  const Vector3 extent(d[0], d[1], d[2]);
  const int materials = options.blobbyMaterials + 1;
  const double bytes = blobbyVolumeBytes(d, options.blobbyMaterials) +
                       (options.grading ? detail::estimatedGradedSizingBytes(extent, cellSize)
                                        : detail::estimatedMeshingBytes(extent, cellSize, materials));
  if (bytes <= memory.bytes) return std::string();
  return "the volume and its meshing need an estimated " + Quarvel::memoryText(bytes) + ", " + limitText(memory) +
         "; try a larger --cell-size";
}

std::string meshingMemoryProblem(double cellSize, double bytes, const Quarvel::MemoryLimit& memory) {
  std::ostringstream text;
  text << "meshing with cell size " << cellSize << " needs an estimated " << Quarvel::memoryText(bytes) << ", "
       << limitText(memory) << "; try a larger --cell-size";
  return text.str();
}

std::string formattedNumber(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// The files a run writes: OUTPUT (with its .ele partner for TetGen) and the report.
std::vector<std::string> outputPaths(const std::string& output, Quarvel::MeshFormat format, const std::string& report) {
  std::vector<std::string> paths = {output};
  if (format == Quarvel::MeshFormat::TetGen && output.size() > 5) {
    paths.push_back(output.substr(0, output.size() - 5) + ".ele");
  }
  if (!report.empty()) paths.push_back(report);
  return paths;
}

// One summary row per label, ascending.
std::vector<LabelFigures> labelRows(const LabelSource& source, const std::vector<bool>& keep,
                                    const std::vector<double>& voxelVolumes, const IndexedTetMesh& mesh,
                                    const QualityReport& quality,
                                    const std::vector<Quarvel::MaterialComponents>& components) {
  const size_t materials = source.labelValues.size();
  std::vector<int64_t> tetsPerMaterial(materials, 0);
  for (const int32_t label : mesh.labels) ++tetsPerMaterial[label];
  std::vector<LabelFigures> rows;
  for (size_t m = 0; m < materials; ++m) {
    LabelFigures row;
    row.label = source.labelValues[m];
    row.outside = !keep[m];
    row.voxels = source.voxelCounts[m];
    row.voxelVolume = voxelVolumes[m];
    row.tets = tetsPerMaterial[m];
    if (m < quality.meshVolume.size()) row.meshVolume = quality.meshVolume[m];
    if (m < components.size()) {
      row.imageComponents = components[m].imageComponents;
      row.meshComponents = components[m].meshComponents;
      row.lostComponentVoxels = components[m].lostComponentVoxels;
      row.splitComponentVoxels = components[m].splitComponentVoxels;
      row.contactSplitComponentVoxels = components[m].contactSplitComponentVoxels;
      row.mergedComponentVoxels = components[m].mergedComponentVoxels;
      row.strayMeshComponents = components[m].strayMeshComponents;
      row.lostLeavingPieces = components[m].lostLeavingPieces;
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(), [](const LabelFigures& a, const LabelFigures& b) { return a.label < b.label; });
  return rows;
}

// Times a stage of the program's own into stages, as meshVolume times its stages, telling progress
// when it starts (fraction 0) and ends (1).
template <typename Progress, typename Work>
void timedStage(std::vector<StageTime>& stages, const Progress& progress, const std::string& name, Work&& work) {
  progress(name, 0.0);
  const double start = steadySeconds();
  work();
  stages.push_back({name, steadySeconds() - start});
  progress(name, 1.0);
}

// The meshing settings of a run's options.
MeshingSettings meshingSettingsOf(const MeshOptions& options) {
  MeshingSettings settings;
  settings.grading = options.grading;
  settings.improvement.enabled = options.improve;
  settings.balanceInterfaceVolume = options.balanceVolume;
  settings.threads = workerThreads(options);
  return settings;
}

// The stages of a run from the volume to the mesh in world coordinates with its figures, for the
// program and for callers that make the volume themselves. makeSource runs in the volume stage and
// may throw Quarvel::InputError; each line of the mesher's diagnostics goes to message as soon as
// the mesher is done.
class Stages {
 public:
  // warningTo receives each warning as it is found; the figures keep them all.
  Stages(const MeshOptions& runOptions, MeshingSettings& runSettings, std::function<void(const std::string&, double)> progressSink,
         std::function<void(const std::string&)> messageSink, std::function<void(const std::string&)> warningTo)
      : options(runOptions),
        settings(runSettings),
        progress(std::move(progressSink)),
        message(std::move(messageSink)),
        warningSink(std::move(warningTo)) {}

  MeshedLabels run(const std::function<LabelSource()>& makeSource, const std::string& inputName);

 private:
  template <typename Work>
  void stage(const std::string& name, Work&& work) {
    timedStage(figures.stages, progress, name, std::forward<Work>(work));
  }
  void warn(const std::string& text) {
    figures.warnings.push_back(text);
    warningSink(text);
  }

  const MeshOptions& options;
  MeshingSettings& settings;
  std::function<void(const std::string&, double)> progress;
  std::function<void(const std::string&)> message;
  std::function<void(const std::string&)> warningSink;
  RunFigures figures;
};

class Run {
 public:
  Run(std::ostream& outStream, std::ostream& errStream, bool terminal)
      : out(outStream), err(errStream), errIsTerminal(terminal) {}

  // Runs the program; memory running out anywhere ends it as a bad input, with its one line.
  int execute(const std::vector<std::string>& arguments);

 private:
  int run(const std::vector<std::string>& arguments);
  int finish(const MeshOptions& options, Quarvel::MeshFormat format, const MeshedLabels& meshed, double start);
  // Prints a warning line; the stages keep it for the report and --strict.
  void warn(const std::string& text) {
    if (progress) progress->abandon();
    err << kProgram << ": warning: " << text << '\n';
  }
  int fail(MeshExitStatus status, const std::string& file, const std::string& problem) {
    return fail(exitCode(status), file, problem);
  }
  int fail(int status, const std::string& file, const std::string& problem) {
    if (progress) progress->abandon();
    err << kProgram << ": " << file << ": " << problem << '\n';
    return status;
  }
  template <typename Work>
  void stage(const std::string& name, Work&& work) {
    timedStage(
        figures.stages, [this](const std::string& stageName, double fraction) { progress->update(stageName, fraction); },
        name, std::forward<Work>(work));
  }

  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal;
  std::unique_ptr<ProgressPrinter> progress;
  RunFigures figures;
};

int Run::execute(const std::vector<std::string>& arguments) {
  try {
    return run(arguments);
  } catch (const std::bad_alloc&) {
    // Every file writer on the way out has removed its temporary file.
    return fail(MeshExitStatus::BadInput, figures.input.empty() ? std::string(kProgram) : figures.input,
                "ran out of memory; try a larger --cell-size, or a --max-memory below what the machine can give");
  }
}

int Run::run(const std::vector<std::string>& arguments) {
  const double start = steadySeconds();
  const ParsedCommandLine parsed = parseMeshCommandLine(arguments, out, err);
  if (!parsed.options) return parsed.exitStatus;
  const MeshOptions& options = *parsed.options;
  const ProgressPrinter::Style style = options.quiet     ? ProgressPrinter::Style::None
                                       : errIsTerminal ? ProgressPrinter::Style::Terminal
                                                       : ProgressPrinter::Style::Plain;
  MeshingSettings settings = meshingSettingsOf(options);
  // Runners that work side by side share these threads rather than each taking as many.
  const Quarvel::ThreadBudget budget(settings.threads);
  const int stageCount = kOwnStages + (options.keepStrayPieces ? 0 : 1) + meshingStageCount(settings);
  progress = std::make_unique<ProgressPrinter>(err, style, stageCount);

  // The output is checked before any work, so that a long run does not end on a typo.
  const std::optional<Quarvel::MeshFormat> format = Quarvel::meshFormatOf(options.output);
  if (!format) {
    return fail(MeshExitStatus::BadInput, options.output, kUnknownFormat);
  }
  for (const std::string& path : {options.output, options.reportPath}) {
    if (path.empty()) continue;
    const std::string problem = unwritableProblem(path);
    if (!problem.empty()) return fail(MeshExitStatus::OutputFailed, path, problem);
  }
  // What killed runs left beside the outputs goes before this run adds its own.
  for (const std::string& path : outputPaths(options.output, *format, options.reportPath)) {
    Quarvel::removeStaleTemporaryFiles(path);
  }
  if (!options.surfacesFolder.empty()) {
    // Made now, so that a folder that cannot be made stops the run before the work.
    std::error_code made;
    std::filesystem::create_directories(options.surfacesFolder, made);
    if (made) return fail(MeshExitStatus::OutputFailed, options.surfacesFolder, made.message());
  }

  // The volume: made or read, with its labels and their voxel counts.
  const Quarvel::MemoryLimit memory = memoryLimitOf(options);
  std::string inputName = options.input;
  if (options.blobby) {
    const int* d = options.blobbyDimensions;
    inputName = "--blobby " + std::to_string(d[0]) + " " + std::to_string(d[1]) + " " + std::to_string(d[2]) + " " +
                std::to_string(options.blobbyMaterials);
    const std::string problem = blobbyMemoryProblem(options, memory);
    if (!problem.empty()) return fail(MeshExitStatus::BadInput, inputName, problem);
  }
  figures.input = inputName;
  const auto makeSource = [&] {
    // The synthetic volume's voxel counts are only reported: they are counted beside the sizing
    // field, whose fast marches leave the other threads idle.
    return options.blobby ? blobbySource(options.blobbyDimensions, options.blobbyMaterials, settings.threads, false)
                          : fileSource(options.input, options.smooth, memory, options.minComponent,
                                       options.calibrateVolumes, settings.threads);
  };
  Stages stages(
      options, settings, [this](const std::string& name, double fraction) { progress->update(name, fraction); },
      [this, &options](const std::string& line) {
        if (!options.quiet) err << kProgram << ": " << line << '\n';
      },
      [this](const std::string& text) { warn(text); });
  MeshedLabels meshed = stages.run(makeSource, inputName);
  figures = std::move(meshed.figures);
  if (!meshed.problem.empty()) return fail(meshed.exitStatus, inputName, meshed.problem);
  return finish(options, *format, meshed, start);
}

MeshedLabels Stages::run(const std::function<LabelSource()>& makeSource, const std::string& inputName) {
  MeshedLabels result;
  const auto fail = [&](MeshExitStatus status, const std::string& problem) {
    result.exitStatus = exitCode(status);
    result.problem = problem;
    result.figures = std::move(figures);
    return std::move(result);
  };
  const Quarvel::MemoryLimit memory = memoryLimitOf(options);
  figures.input = inputName;
  figures.output = options.output;

  // The volume stage ends only when the volume can be meshed, so that a bad input shows its one
  // error line and no stage line.
  LabelSource source;
  std::vector<bool> keep;
  double cellSize = 0.0;
  double minimumCellSize = 0.0;
  std::unique_ptr<Quarvel::LabelDetail> detail;
  auto meshability = [&]() -> std::string {
    const int materials = static_cast<int>(source.labelValues.size());
    keep.assign(materials, false);
    for (int m = 0; m < materials; ++m) {
      keep[m] = !std::binary_search(options.outsideLabels.begin(), options.outsideLabels.end(), source.labelValues[m]);
    }
    if (options.outsideGiven) {
      for (const int64_t label : options.outsideLabels) {
        if (!std::binary_search(source.labelValues.begin(), source.labelValues.end(), label)) {
          return "--outside " + std::to_string(label) + ": the volume has no label " + std::to_string(label) +
                 "; its labels are " + labelList(source.labelValues);
        }
      }
    }
    if (std::none_of(keep.begin(), keep.end(), [](bool k) { return k; })) {
      return "every label present (" + labelList(source.labelValues) + ") is outside; nothing to mesh";
    }
    cellSize = options.cellSize > 0.0 ? options.cellSize : 2.0 * source.smallestSpacing;
    if (options.grading && options.maximumCellSize > 0.0 && options.maximumCellSize < cellSize) {
      std::ostringstream text;
      text << "--max-cell-size " << options.maximumCellSize << " is below the cell size " << cellSize
           << "; give a larger one, or --no-grading for cells of one size";
      return text.str();
    }
    // The graded lattice's cells are counted once its octree is built, in meshVolume; before that
    // only its sizing field can be estimated.
    const Vector3 extent = source.volume->bounds().size;
    const double meshingBytes = options.grading ? detail::estimatedGradedSizingBytes(extent, cellSize)
                                                : detail::estimatedMeshingBytes(extent, cellSize, materials);
    if (meshingBytes > memory.bytes) return meshingMemoryProblem(cellSize, meshingBytes, memory);
    minimumCellSize = options.minimumCellSize > 0.0 ? options.minimumCellSize : 0.5 * source.smallestSpacing;
    if (options.grading && minimumCellSize < cellSize) {
      detail = labelDetailOf(source, cellSize, options.labelCellSizes);
    } else if (!options.labelCellSizes.empty()) {
      return std::string("--label-cell-size needs the graded lattice and a --min-cell-size below the cell size");
    }
    return std::string();
  };
  std::string problem;
  try {
    stage("volume", [&] {
      source = makeSource();
      const std::string unmeshable = meshability();
      if (!unmeshable.empty()) throw Quarvel::InputError(unmeshable);
    });
  } catch (const Quarvel::InputError& error) {
    problem = error.what();
  }
  if (!problem.empty()) return fail(MeshExitStatus::BadInput, problem);
  for (const std::string& warning : source.readerWarnings) warn(inputName + ": " + warning);
  figures.minComponent = options.minComponent;
  figures.mergedComponents = source.mergedComponents;
  figures.mergedVoxels = source.mergedVoxels;
  const int materials = static_cast<int>(source.labelValues.size());
  figures.cellSize = cellSize;
  figures.worldFrame = source.worldFrame;
  figures.grading = settings.grading;
  // The meshing frame has the world's lengths (it differs from it by a rotation, a mirror and a
  // shift unless the voxel axes are skewed), so the cell sizes carry over unchanged.
  settings.cellSize = cellSize;
  if (settings.grading) {
    settings.maximumCellSize = options.maximumCellSize > 0.0 ? options.maximumCellSize : kDefaultMaximumCells * cellSize;
    figures.maximumCellSize = settings.maximumCellSize;
  }
  // The narrowest cell the detail made, for the summary: the same for every thread count, as the
  // cells split are.
  std::atomic<double> narrowest{cellSize};
  if (detail) {
    settings.minimumCellSize = minimumCellSize;
    settings.labelDetail = [&detail, &narrowest](const BoundingBox& cell) {
      if (!detail->needsFinerCell(cell)) return false;
      const double child = 0.5 * cell.size.x;
      for (double seen = narrowest.load(); child < seen && !narrowest.compare_exchange_weak(seen, child);) {
      }
      return true;
    };
  }
  figures.calibration = source.calibration;
  settings.progress = progress;
  if (options.blobby) settings.besideSizing = [&source, this] { countBlobbyVoxels(source, settings.threads); };
  settings.checkLattice = [&](double cells) {
    const double bytes = cells * (kBytesPerLatticeCell + kBytesPerLatticeCellPerMaterial * materials);
    return bytes > memory.bytes ? meshingMemoryProblem(cellSize, bytes, memory) : std::string();
  };
  MeshingResult meshed;
  {
    GatheredErrorStream diagnostics;
    MesherEndGuard guard(inputName);
    meshed = meshVolume(*source.volume, settings);
    for (const auto& [line, count] : diagnostics.lines()) {
      message("mesher: " + line + (count > 1 ? " (" + std::to_string(count) + " times)" : ""));
    }
  }
  if (options.blobby && source.voxelCounts.empty()) countBlobbyVoxels(source, settings.threads);
  figures.stages.insert(figures.stages.end(), meshed.stages.begin(), meshed.stages.end());
  figures.minimumCellSize = narrowest.load();
  if (meshed.refused) return fail(MeshExitStatus::BadInput, meshed.error);
  if (!meshed.ok) return fail(MeshExitStatus::MeshingFailed, meshed.error);
  figures.improved = settings.improvement.enabled;
  figures.improvement = meshed.improvement;

  // Slivers of a label that hold none of its voxel centres take the label around them; image
  // components the mesh joins are cut apart, and the pieces of one image component are bridged
  // (tets relabelled, no point moved), before anything is measured, so that the figures are those
  // of the mesh written.
  figures.strayPiecesRelabelled = !options.keepStrayPieces;
  if (!options.keepStrayPieces) {
    stage("stray pieces", [&] {
      const std::vector<uint8_t>& grid = labelGridOf(source, settings.threads);
      const Quarvel::LabelGrid labels{source.voxels, grid.data(), materials};
      const Quarvel::RelabelledPieces relabelled =
          Quarvel::relabelStrayPieces(labels, source.spacing, meshed.mesh, settings.threads);
      figures.strayPieces = relabelled.pieces;
      figures.strayPieceTets = relabelled.tets;
      const Quarvel::RepairedComponents repairs =
          Quarvel::repairComponents(labels, source.spacing, meshed.mesh, settings.threads, keep);
      figures.cuts = repairs.cuts;
      figures.bridges = repairs.bridges;
      // Cuts and bridges leave slivers cut off the labels they cross now and then.
      if (figures.cuts.made > 0 || figures.bridges.made > 0) {
        const Quarvel::RelabelledPieces left =
            Quarvel::relabelStrayPieces(labels, source.spacing, meshed.mesh, settings.threads);
        figures.strayPieces += left.pieces;
        figures.strayPieceTets += left.tets;
      }
    });
  }

  // How far the interface vertices lie from the interfaces of the material functions: measured in
  // the meshing frame, where the functions live, and on every label, so that the interfaces with
  // outside labels (the surface of what is written) count too. Beyond the finest cell size the
  // first-order estimate of the report says nothing: those vertices are counted apart.
  InterfaceDistances offsets;
  stage("fidelity", [&] { offsets = measureInterfaceDistances(meshed.mesh, *source.volume, cellSize, settings.threads); });

  // Which image components of each label the mesh keeps, in the meshing frame, where the voxels
  // are axis-aligned boxes.
  std::vector<Quarvel::MaterialComponents> components;
  stage("components", [&] {
    const std::vector<uint8_t>& grid = labelGridOf(source, settings.threads);
    const Quarvel::LabelGrid labels{source.voxels, grid.data(), materials};
    // Outside labels are not reported; their tets (often most of the lattice) are left out.
    components = Quarvel::compareComponents(labels, source.spacing, meshed.mesh, settings.threads, keep);
  });

  IndexedTetMesh& mesh = result.mesh;
  stage("world", [&] {
    mesh = detail::keepMaterials(meshed.mesh, keep);
    meshed.mesh = IndexedTetMesh();
    detail::moveToWorld(mesh, source.transform);
  });

  std::vector<double> voxelVolumes(materials);
  for (int m = 0; m < materials; ++m) voxelVolumes[m] = source.voxelCounts[m] * source.voxelVolume;
  stage("quality", [&] {
    figures.quality =
        measureQuality(mesh, nullptr, materials, voxelVolumes, std::numeric_limits<double>::infinity(), settings.threads);
  });
  figures.quality.interfaceDistance = offsets;

  figures.labels = labelRows(source, keep, voxelVolumes, mesh, figures.quality, components);
  // A cell size that resolves more: the smallest voxel, or half the cell when it is that already.
  const double suggestedCell = std::min(0.5 * cellSize, source.smallestSpacing);
  const bool smoothed = options.smooth > 0.0 && !options.blobby;
  if (mesh.tets.empty()) {
    return fail(MeshExitStatus::MeshingFailed,
                "the mesh has no tet of any label kept; try --cell-size " + formattedNumber(suggestedCell) +
                    (smoothed ? " or a smaller --smooth" : ""));
  }
  for (const std::string& warning : fidelityWarnings(figures.labels, suggestedCell, smoothed)) warn(warning);
  if (figures.quality.invertedCount > 0) {
    const long long inverted = figures.quality.invertedCount;
    warn(std::to_string(inverted) + (inverted == 1 ? " tet of the mesh is" : " tets of the mesh are") +
         " inverted (negative volume), which solvers reject; the mesh is written for inspection");
  }
  result.labelValues = source.labelValues;
  result.figures = std::move(figures);
  return result;
}

// Writing, the report and the summary of a run whose mesh is made.
int Run::finish(const MeshOptions& options, Quarvel::MeshFormat format, const MeshedLabels& meshed, double start) {
  const Quarvel::MeshFileContent content = fileContentOf(meshed, options);
  std::string writeProblem;
  std::string surfaceProblem;
  stage("writing", [&] {
    writeProblem = Quarvel::writeMeshFile(options.output, format, content);
    if (writeProblem.empty() && !options.surfacesFolder.empty()) {
      // The option's value was checked when parsed.
      const auto surfaceFormat = Quarvel::surfaceFormatNamed(options.surfaceFormat);
      surfaceProblem = Quarvel::writeSurfaceFiles(options.surfacesFolder, surfaceFormat.value(), content);
    }
  });
  if (!writeProblem.empty()) return fail(MeshExitStatus::OutputFailed, options.output, writeProblem);
  if (!surfaceProblem.empty()) return fail(MeshExitStatus::OutputFailed, options.surfacesFolder, surfaceProblem);

  figures.totalSeconds = steadySeconds() - start;
  if (!options.reportPath.empty()) {
    Quarvel::FileWriter report(options.reportPath);
    report.text(formatJsonReport(figures));
    if (!report.finish() || !report.rename()) {
      return fail(MeshExitStatus::OutputFailed, options.reportPath, report.error());
    }
  }
  progress->close();
  out << formatSummaryTable(figures);
  out.flush();
  const MeshExitStatus status = statusOfWrittenMesh(figures, options.strict);
  if (status == MeshExitStatus::StrictWarnings) {
    err << kProgram << ": " << figures.input << ": " << figures.warnings.size()
        << (figures.warnings.size() == 1 ? " warning" : " warnings") << " under --strict (the mesh was written)\n";
  }
  return exitCode(status);
}

}  // namespace

MeshExitStatus statusOfWrittenMesh(const RunFigures& figures, bool strict) {
  if (figures.quality.invertedCount > 0) return MeshExitStatus::InvertedTets;
  if (strict && !figures.warnings.empty()) return MeshExitStatus::StrictWarnings;
  return MeshExitStatus::Success;
}

int workerThreads(const MeshOptions& options) {
  // Unset: every core. The threaded stages give the same mesh for every count.
  return options.threads > 0 ? options.threads : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

Quarvel::MeshFileContent fileContentOf(const MeshedLabels& meshed, const MeshOptions& options) {
  // The mesh is already in world coordinates: the writer maps nothing.
  Quarvel::MeshFileContent content;
  content.mesh = &meshed.mesh;
  content.labelValues = meshed.labelValues;
  content.facets = options.facets;
  content.mshVersion = options.mshVersion == "2.2" ? Quarvel::MshVersion::V22 : Quarvel::MshVersion::V41;
  content.binary = options.binary;
  return content;
}

namespace detail {

IndexedTetMesh keepMaterials(const IndexedTetMesh& mesh, const std::vector<bool>& keep) {
  IndexedTetMesh kept;
  std::vector<int32_t> newIndex(mesh.points.size(), -1);
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const int32_t label = mesh.labels[t];
    if (label < 0 || static_cast<size_t>(label) >= keep.size() || !keep[label]) continue;
    std::array<int32_t, 4> corners;
    for (int c = 0; c < 4; ++c) {
      int32_t& slot = newIndex[mesh.tets[t][c]];
      if (slot < 0) {
        slot = static_cast<int32_t>(kept.points.size());
        kept.points.push_back(mesh.points[mesh.tets[t][c]]);
      }
      corners[c] = slot;
    }
    kept.tets.push_back(corners);
    kept.labels.push_back(label);
  }
  return kept;
}

void moveToWorld(IndexedTetMesh& mesh, const Quarvel::WorldTransform& transform) {
  for (Vector3& p : mesh.points) p = transform.apply(p);
  if (transform.determinant() < 0.0) {
    for (auto& tet : mesh.tets) std::swap(tet[1], tet[2]);
  }
}

double estimatedGradedSizingBytes(const Vector3& extent, double cellSize) {
  const double cells = std::ceil(extent.x / cellSize) * std::ceil(extent.y / cellSize) * std::ceil(extent.z / cellSize);
  return cells * kBytesPerFinestGradedCell;
}

double estimatedMeshingBytes(const Vector3& extent, double cellSize, int materials) {
  const double cells = (std::ceil(extent.x / cellSize) + 1.0) * (std::ceil(extent.y / cellSize) + 1.0) *
                       (std::ceil(extent.z / cellSize) + 1.0);
  return cells * (kBytesPerLatticeCell + kBytesPerLatticeCellPerMaterial * materials);
}

}  // namespace detail

int runMeshProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                   bool errIsTerminal) {
  // The mesher's diagnostics are gathered from std::cerr while it runs; the program's own lines
  // keep their own stream onto the same buffer.
  std::ostream errors(err.rdbuf());
  Run run(out, errors, errIsTerminal);
  return run.execute(arguments);
}

MeshedLabels meshLabels(const MeshOptions& options, const std::function<LabelSource()>& makeSource,
                        const std::string& inputName, const std::function<void(const std::string&, double)>& progress) {
  const double start = steadySeconds();
  MeshingSettings settings = meshingSettingsOf(options);
  const Quarvel::ThreadBudget budget(settings.threads);
  std::vector<std::string> messages;
  Stages stages(
      options, settings,
      [&progress](const std::string& name, double fraction) {
        if (progress) progress(name, fraction);
      },
      [&messages](const std::string& line) { messages.push_back(line); },
      [&messages](const std::string& text) { messages.push_back("warning: " + text); });
  MeshedLabels meshed = stages.run(makeSource, inputName);
  meshed.messages = std::move(messages);
  meshed.figures.totalSeconds = steadySeconds() - start;
  return meshed;
}

std::string writeMeshedLabels(const MeshedLabels& meshed, const std::string& path, const MeshOptions& options,
                              bool& badName) {
  const std::optional<Quarvel::MeshFormat> format = Quarvel::meshFormatOf(path);
  badName = !format;
  if (!format) return kUnknownFormat;
  const std::string problem = unwritableProblem(path);
  if (!problem.empty()) return problem;
  return Quarvel::writeMeshFile(path, *format, fileContentOf(meshed, options));
}
