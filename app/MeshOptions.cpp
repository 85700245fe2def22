// quarvel-mesh options: CLI11 reads them; the checks here turn words into settings.
#include "app/MeshOptions.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "app/MeshExitStatus.h"
#include "input/LabelMaterials.h"

namespace {

// Turns the command line of quarvel-mesh into a MeshOptions, or into an exit status when the run
// should stop. CLI11 fills plain fields and a few local strings and flags; after parsing, small
// readers convert the strings, the negative flags are inverted into settings, and values are
// checked one after another. The first problem found ends the parse with one error line. Several
// sizes use 0 for "not given", which later stages replace with a default, so these checks ask
// whether an option was present before judging its value.
constexpr const char* kVersion = "0.1.0";
constexpr const char* kProgram = "quarvel-mesh";
// The experiment's limit on blobby materials: the volume then has at most 127.
constexpr int kMaximumBlobbyMaterials = 126;

constexpr const char* kExamples =
    "\nExamples:\n"
    "  quarvel-mesh labels.nrrd mesh.vtu\n"
    "  quarvel-mesh --outside 0,5 --cell-size 1.5 --report run.json scan.nii.gz mesh.msh\n"
    "  quarvel-mesh --blobby 48 48 48 3 blobs.mesh\n"
    "  quarvel-mesh --no-grading --no-improve labels.nrrd uniform.node\n"
    "  quarvel-mesh --msh-version 2.2 --surfaces surfaces labels.nrrd mesh.msh\n"
    "\nOUTPUT formats by extension: .vtu (VTK XML), .msh (Gmsh 4.1, or 2.2), .mesh (Medit),\n"
    ".node (TetGen .node with .ele beside it), .xdmf (XDMF with .h5, facets in NAME_facets.xdmf),\n"
    ".inp (Abaqus/CalculiX).\n";

// Accepts a word only if the number uses all of it: "12" passes, while "12x" stops at the x and
// fails. The empty word needs its own test, because strtoll would stop at its start, which is also
// its end, and it would pass as 0. errno is cleared first since strtoll sets it on overflow but
// does not reset it on success.
bool readWholeInteger(const std::string& word, long long& value) {
  if (word.empty()) return false;
  errno = 0;
  char* end = nullptr;
  value = std::strtoll(word.c_str(), &end, 10);
  return errno == 0 && end == word.c_str() + word.size();
}

// The --outside list: "none", or comma-separated whole numbers.
bool readLabelList(const std::string& text, std::vector<int64_t>& labels, std::string& problem) {
  labels.clear();
  // "none" succeeds with an empty list, whereas an empty text is an error further down.
  if (text == "none") return true;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    long long value = 0;
    if (!readWholeInteger(item, value)) {
      problem = "--outside: \"" + text + "\" is not a comma-separated list of whole numbers or \"none\"";
      return false;
    }
    labels.push_back(value);
  }
  // getline yields no last item after a trailing comma, so "0,5," would otherwise pass as 0 and 5.
  // A doubled comma does give an empty item, which the loop has already refused. An empty text
  // leaves the list empty, and that is tested first so that back() is not called on an empty
  // string.
  if (labels.empty() || text.back() == ',') {
    problem = "--outside: \"" + text + "\" is not a comma-separated list of whole numbers or \"none\"";
    return false;
  }
  // The meshing stages look labels up here with a binary search, which needs ascending order.
  // "5,0,5" becomes 0, 5.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return true;
}

// The --label-cell-size list: comma-separated L=H, whole-number labels and positive sizes.
bool readLabelCellSizes(const std::string& text, std::vector<std::pair<int64_t, double>>& sizes, std::string& problem) {
  sizes.clear();
  const std::string bad = "--label-cell-size: \"" + text + "\" is not a comma-separated list of LABEL=SIZE with "
                          "whole-number labels and positive sizes";
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) {
    const size_t equals = item.find('=');
    long long label = 0;
    // The equals sign is tested first, because the label is the part of the item before it. In
    // "3=0.5" the label is 3 and the number starts after the sign.
    if (equals == std::string::npos || !readWholeInteger(item.substr(0, equals), label)) {
      problem = bad;
      return false;
    }
    const std::string number = item.substr(equals + 1);
    char* end = nullptr;
    errno = 0;
    // An empty number, as in "3=", skips strtod and leaves end null; the test below checks for
    // emptiness before it looks at end.
    const double size = number.empty() ? 0.0 : std::strtod(number.c_str(), &end);
    // Writing !(size > 0.0) rather than size <= 0.0 also refuses NaN, for which both comparisons
    // are false. The word "inf" gets past that and is stopped by the isfinite test.
    if (number.empty() || errno != 0 || end != number.c_str() + number.size() || !(size > 0.0) ||
        !std::isfinite(size)) {
      problem = bad;
      return false;
    }
    // Sizes stay in the order typed, repeats included; whether a label exists can only be told
    // once the volume is read, in labelDetailOf.
    sizes.emplace_back(label, size);
  }
  // As with --outside, a trailing comma leaves no item behind for the loop to refuse.
  if (sizes.empty() || text.back() == ',') {
    problem = bad;
    return false;
  }
  return true;
}

// A byte count: a number with an optional binary suffix K, M, G or T (also KB, KiB, ...).
bool readByteCount(const std::string& word, double& bytes) {
  // Reads the number with strtod and treats whatever follows it as the suffix, which must match a
  // unit exactly. "1.5G" splits into 1.5 and "G" and gives 1610612736 bytes, while "6 G" fails
  // because its suffix begins with a space.
  if (word.empty()) return false;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  if (end == word.c_str() || !std::isfinite(value) || !(value > 0.0)) return false;
  std::string suffix(end);
  // Upper case lets "6g" and "6GiB" match the table. The cast to unsigned char is needed because
  // toupper is undefined for negative values other than EOF.
  for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static const std::pair<const char*, double> kUnits[] = {{"", 1.0},          {"B", 1.0},
                                                          {"K", 1024.0},      {"KB", 1024.0},
                                                          {"KIB", 1024.0},    {"M", 1048576.0},
                                                          {"MB", 1048576.0},  {"MIB", 1048576.0},
                                                          {"G", 1073741824.0}, {"GB", 1073741824.0},
                                                          {"GIB", 1073741824.0}, {"T", 1099511627776.0},
                                                          {"TB", 1099511627776.0}, {"TIB", 1099511627776.0}};
  for (const auto& [name, factor] : kUnits) {
    if (suffix == name) {
      bytes = value * factor;
      // Less than one byte is refused, so "0.5" fails although "0.5K" is a valid 512.
      return bytes >= 1.0;
    }
  }
  return false;
}

}  // namespace

const char* meshProgramVersion() { return kVersion; }

// Options are registered first, then parsed, then checked. The options member of the result is set
// only at the very end, so each earlier return leaves it empty and the caller stops with the exit
// status.
ParsedCommandLine parseMeshCommandLine(const std::vector<std::string>& arguments, std::ostream& out,
                                       std::ostream& err) {
  ParsedCommandLine parsed;
  MeshOptions options;
  std::vector<std::string> words;
  // Kept as text so that the default passes through the same list reader as a value the user
  // gives.
  std::string outside = "0";
  // Must be set before --smooth is registered, because capture_default_str copies the value held
  // at that moment into the help text.
  options.smooth = Quarvel::kDefaultSmoothing;

  CLI::App app(std::string("Meshes a label volume (NRRD or NIfTI) into a multi-material tetrahedral mesh, one\n"
                           "material tag per tet (the label value), in the world coordinates of the image.\n\n  ") +
                   kProgram + " [options] INPUT OUTPUT\n  " + kProgram + " [options] --blobby DX DY DZ MATS OUTPUT\n",
               kProgram);
  app.footer(kExamples);
  app.set_version_flag("--version", kVersion);
  // Counted below rather than by the parser, whose message would name this list instead of the
  // two words it stands for.
  app.add_option("files", words, "INPUT OUTPUT, or DX DY DZ MATS OUTPUT with --blobby");
  app.add_flag("--blobby", options.blobby,
               "mesh the experiment's synthetic volume of DX x DY x DZ unit voxels with MATS blobby materials "
               "(material m is label m + 1) instead of reading INPUT");
  app.add_option("--outside", outside,
                 "comma-separated labels that are not meshed (their interfaces still are), or \"none\"")
      ->default_str("0");
  app.add_option("--cell-size", options.cellSize, "lattice cell edge H in world units (default: twice the smallest "
                                                  "voxel spacing)");
  app.add_option("--min-cell-size", options.minimumCellSize,
                 "smallest cell edge of the graded lattice in world units, used only where the labels need cells "
                 "below --cell-size: regions the cell's lattice points miss and layers thinner than two cells "
                 "(default: half the smallest voxel spacing; the cell size or more: no finer cells)");
  std::string labelCells;
  app.add_option("--label-cell-size", labelCells,
                 "comma-separated LABEL=SIZE: cells of at most SIZE (world units) along the interfaces of that label, "
                 "down to --min-cell-size");
  // Negative switches are held in locals that start false and are inverted after the parse, so
  // leaving one out keeps the feature on.
  bool uncalibrated = false;
  app.add_flag("--no-calibration", uncalibrated,
               "keep the plain label indicator functions instead of offsetting each label's function so that the "
               "region where it dominates holds its voxel volume");
  app.add_option("--smooth", options.smooth,
                 "Gaussian smoothing of the label indicator functions, SIGMA in voxels (0: none; file input only)")
      ->capture_default_str();
  // Two plain flags rather than one negatable flag, whose help line would show its value.
  bool graded = false;
  bool uniform = false;
  bool unimproved = false;
  bool unbalanced = false;
  CLI::Option* gradingFlag =
      app.add_flag("--grading", graded,
                   "grade the lattice by the sizing field: cells of --cell-size along the interfaces, growing to "
                   "--max-cell-size inside the materials (the default)");
  // Giving both grading flags makes the parser throw, which ends as a bad input. Only this flag
  // changes the setting; --grading spells out the default.
  app.add_flag("--no-grading", uniform, "a uniform lattice of cells of --cell-size instead")->excludes(gradingFlag);
  app.add_option("--max-cell-size", options.maximumCellSize,
                 "largest cell edge W of the graded lattice in world units (default: 16 times the cell size)");
  app.add_flag("--no-improve", unimproved,
               "skip the improvement stage (vertex smoothing and flips that raise the worst dihedral angle)");
  app.add_flag("--no-volume-balance", unbalanced,
               "keep interface vertices exactly on their interface instead of moving them slightly outward "
               "where flat triangles would cut volume off small convex regions");
  app.add_flag("--keep-stray-pieces", options.keepStrayPieces,
               "keep the label of mesh pieces of at most 8 tets that hold no voxel centre of it (slivers joined to "
               "the rest by an edge or a vertex) instead of giving them the label around them, and leave the mesh's "
               "pieces of one image component unbridged and the image components it joins uncut");
  app.add_flag("--quiet,-q", options.quiet, "no progress lines on standard error");
  app.add_option("--report", options.reportPath, "also write the summary figures as JSON to FILE.json");
  bool noFacets = false;
  app.add_flag("--no-facets", noFacets,
               "leave out the tagged triangles (interfaces between labels and the outer surface) that .msh, "
               ".mesh, .xdmf and .inp files hold by default");
  app.add_option("--msh-version", options.mshVersion, "Gmsh file version: 4.1 (binary) or 2.2 (text; binary "
                                                      "with --binary)")
      ->capture_default_str();
  app.add_flag("--binary", options.binary, "write MSH 2.2 as binary (MSH 4.1 is always binary)");
  app.add_option("--surfaces", options.surfacesFolder,
                 "also write into folder DIR (made when missing) one closed surface per label, label_<value>.ply, "
                 "and one per interface, interface_<A>_<B>.ply, on the points of the tets");
  app.add_option("--surface-format", options.surfaceFormat,
                 "format of the --surfaces files: ply (binary, Float64 points) or stl (binary, Float32)")
      ->capture_default_str();
  app.add_option("--threads", options.threads,
                 "worker threads N (default: every core); the files written are the same for every N. Threads run the "
                 "synthetic volume, the sizing field's voxel stages, the graded lattice, the face and incidence builds, "
                 "the mesher's phases, the compaction, the improvement stage, the volume balance and the quality "
                 "figures; what each step commits (new tets, snaps and warps, fast marching) stays in one fixed order "
                 "on one thread");
  app.add_flag("--strict", options.strict,
               "end with exit status 13 when any warning was printed (a label or a part of one missing from the mesh, "
               "a label volume off by more than 5 %, an unknown spacing); the mesh is still written");
  std::string maxMemory;
  app.add_option("--max-memory", maxMemory,
                 "memory the run may use, e.g. 6G or 1536M (default: the smallest of the physical memory, the "
                 "process's RLIMIT_AS and RLIMIT_DATA and its cgroup's limit)");
  app.add_option("--min-component", options.minComponent,
                 "merge image components (26-connected voxels of one label) smaller than N voxels into the label "
                 "around them before meshing (0: keep all)")
      ->capture_default_str();

  // Writes the one error line and returns a copy of the result with its options still empty, so a
  // check can simply return what this gives.
  auto fail = [&](const std::string& problem) {
    err << kProgram << ": " << problem << '\n';
    parsed.exitStatus = exitCode(MeshExitStatus::BadInput);
    return parsed;
  };

  // CLI11 takes a vector of arguments from the back, hence the reversal. The program name, first
  // in the arguments, is then last and easy to drop: {quarvel-mesh, a.nrrd, m.vtu} becomes {m.vtu,
  // a.nrrd}.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  if (!reversed.empty()) reversed.pop_back();  // the program name
  try {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stay ahead of the general one; otherwise --help would be reported as a bad option.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    parsed.exitStatus = exitCode(MeshExitStatus::Success);
    return parsed;
  } catch (const CLI::CallForVersion&) {
    out << kProgram << ' ' << kVersion << '\n';
    parsed.exitStatus = exitCode(MeshExitStatus::Success);
    return parsed;
  } catch (const CLI::ParseError& error) {
    return fail(std::string(error.what()) + " (see --help)");
  }

  options.grading = !uniform;
  options.facets = !noFacets;
  // fileContentOf treats anything but "2.2" as 4.1, so a mistyped version has to be stopped here
  // or it would silently write the 4.1 format.
  if (options.mshVersion != "4.1" && options.mshVersion != "2.2") {
    return fail("--msh-version: \"" + options.mshVersion + "\" is not 4.1 or 2.2");
  }
  // The writing stage takes the value of the looked-up format without testing it, relying on this
  // check.
  if (options.surfaceFormat != "ply" && options.surfaceFormat != "stl") {
    return fail("--surface-format: \"" + options.surfaceFormat + "\" is not ply or stl");
  }
  options.improve = !unimproved;
  options.balanceVolume = !unbalanced;
  options.calibrateVolumes = !uncalibrated;
  const size_t expected = options.blobby ? 5 : 2;
  // This must come before the words are indexed below: the blobby form reads words[0] to words[3],
  // and the file form reads words[0]. The output is the last word in both.
  if (words.size() != expected) {
    return fail(options.blobby ? "--blobby needs DX DY DZ MATS OUTPUT (see --help)"
                               : "needs INPUT and OUTPUT (see --help)");
  }
  options.output = words.back();
  if (options.blobby) {
    static const char* const kNames[3] = {"DX", "DY", "DZ"};
    for (int axis = 0; axis < 3; ++axis) {
      long long value = 0;
      // The range test also makes the narrowing to int below lossless.
      if (!readWholeInteger(words[axis], value) || value < 1 || value > 4096) {
        return fail(std::string("--blobby: ") + kNames[axis] + " \"" + words[axis] +
                    "\" is not a whole number from 1 to 4096");
      }
      options.blobbyDimensions[axis] = static_cast<int>(value);
    }
    long long materials = 0;
    // Zero is allowed, because the volume has one material more than the number given here.
    if (!readWholeInteger(words[3], materials) || materials < 0 || materials > kMaximumBlobbyMaterials) {
      return fail("--blobby: MATS \"" + words[3] + "\" is not a whole number from 0 to " +
                  std::to_string(kMaximumBlobbyMaterials));
    }
    options.blobbyMaterials = static_cast<int>(materials);
  } else {
    options.input = words[0];
  }
  std::string problem;
  if (!readLabelList(outside, options.outsideLabels, problem)) return fail(problem);
  // Without the option the size stays 0, which means twice the smallest voxel spacing, so 0 is
  // refused only when typed. The negated comparison catches NaN too.
  if (app.count("--cell-size") > 0 && !(options.cellSize > 0.0 && std::isfinite(options.cellSize))) {
    return fail("--cell-size: must be a positive number of world units");
  }
  if (app.count("--max-cell-size") > 0 && !(options.maximumCellSize > 0.0 && std::isfinite(options.maximumCellSize))) {
    return fail("--max-cell-size: must be a positive number of world units");
  }
  if (app.count("--min-cell-size") > 0 &&
      !(options.minimumCellSize > 0.0 && std::isfinite(options.minimumCellSize))) {
    return fail("--min-cell-size: must be a positive number of world units");
  }
  // The list is read only when the option was given, since the reader treats an empty text as an
  // error.
  if (app.count("--label-cell-size") > 0 && !readLabelCellSizes(labelCells, options.labelCellSizes, problem)) {
    return fail(problem);
  }
  // No presence test is needed here, because 0 is itself a valid value and means no smoothing.
  if (!(options.smooth >= 0.0 && std::isfinite(options.smooth))) {
    return fail("--smooth: must be a number of voxels of at least 0");
  }
  // An absent option leaves 0, which workerThreads turns into every core; an explicit 0 is an
  // error.
  if (app.count("--threads") > 0 && options.threads < 1) return fail("--threads: must be at least 1");
  // Remembered apart from the list, because the default 0 may be missing from a volume, while a
  // label the user typed must be in it.
  options.outsideGiven = app.count("--outside") > 0;
  if (app.count("--max-memory") > 0 && !readByteCount(maxMemory, options.maxMemory)) {
    return fail("--max-memory: \"" + maxMemory + "\" is not a size such as 6G, 1536M or 800000000");
  }
  if (options.minComponent < 0) return fail("--min-component: must be a number of voxels of at least 0");
  parsed.options = options;
  parsed.exitStatus = exitCode(MeshExitStatus::Success);
  return parsed;
}
