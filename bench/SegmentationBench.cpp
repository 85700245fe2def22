// quarvel-mesh on the phantom segmentations (speckled, head, islands) and on the medium label
// volume of quarvel_mesh_bench, side by side in four settings: today's (plain indicator
// functions, no cells below --cell-size), the defaults, the defaults with --keep-stray-pieces (the
// slivers holding no voxel centre of their label left as they are), and --min-cell-size at a
// quarter of the smallest voxel spacing. Each run is the program itself (runMeshProgram) in a fresh process,
// writing a Medit file that is read back here: tets, each label's volume error against its voxel
// volume, dihedral angles, inverted tets, the program's total time, and components: image
// components of 8 voxels or more kept (of all), lost, smaller ones lost, the labels whose mesh
// components match the kept image components one to one (of the labels meshed), and over all
// labels the image components split apart across faces, those split only where voxels meet at an
// edge or a corner, those merged with another, and the mesh components linked to no voxel of
// their label or left by a lost component.
// Usage: quarvel_segmentation_bench [--threads=N] [speckled|head|islands|medium]...   (default: all, 4 threads)
//        quarvel_segmentation_bench --write=FOLDER   writes the four volumes as NRRD files there
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "app/MeshProgram.h"
#include "fidelity/LabelComponents.h"
#include "input/LabelVolume.h"
#include "phantoms/LabelPhantoms.h"

namespace fs = std::filesystem;

namespace {

// Components this large must be kept.
constexpr long long kLargeComponent = 8;

struct Phantom {
  const char* name;
  const char* description;
  Quarvel::LabelVolume (*make)();
  const char* outside;  // the --outside list
};

Quarvel::LabelVolume medium() {
  const std::array<int64_t, 3> size = {128, 128, 64};
  const std::vector<uint8_t> values = Quarvel::Phantoms::bumpSegmentation({128, 128, 64}, 7);
  Quarvel::LabelVolume volume =
      Quarvel::Phantoms::labelVolumeFromValues(size, std::vector<int64_t>(values.begin(), values.end()));
  volume.origin = Vector3(1.0, 1.0, 1.5);
  volume.directions = {Vector3(2, 0, 0), Vector3(0, 2, 0), Vector3(0, 0, 3)};
  return volume;
}
Quarvel::LabelVolume speckled() { return Quarvel::Phantoms::speckledSegmentation(); }
Quarvel::LabelVolume head() { return Quarvel::Phantoms::headPhantom(); }
Quarvel::LabelVolume islands() { return Quarvel::Phantoms::islandVolume(); }

const Phantom kPhantoms[] = {
    {"speckled", "64 x 64 x 26 voxels of 1 x 1 x 2.5, oblique, 6 labels, 2 % salt noise", speckled, "none"},
    {"head", "56 x 64 x 48 unit voxels, nested shells, the skull one voxel thick", head, "0"},
    {"islands", "48 x 48 x 30 unit voxels, 320 islands of 1 to 27 voxels", islands, "0"},
    {"medium", "128 x 128 x 64 voxels of 2 x 2 x 3, 7 labels (quarvel_mesh_bench medium)", medium, "0"},
};

// A raw NRRD with the volume's own frame, as a scanner's file would give it.
void writeNrrd(const fs::path& path, const Quarvel::LabelVolume& volume) {
  std::ofstream file(path, std::ios::binary);
  file.precision(17);
  file << "NRRD0004\ntype: short\ndimension: 3\nsizes: " << volume.size[0] << ' ' << volume.size[1] << ' '
       << volume.size[2] << "\nspace: right-anterior-superior\nspace directions:";
  for (const Vector3& d : volume.directions) file << " (" << d.x << ',' << d.y << ',' << d.z << ')';
  file << "\nspace origin: (" << volume.origin.x << ',' << volume.origin.y << ',' << volume.origin.z
       << ")\nendian: little\nencoding: raw\n\n";
  std::vector<int16_t> samples;
  for (uint8_t m : volume.materialOf) samples.push_back(static_cast<int16_t>(volume.labelValues[m]));
  file.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(2 * samples.size()));
}

struct MeditMesh {
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<int64_t, 4>> tets;
  std::vector<int64_t> labels;
};

MeditMesh readMedit(const fs::path& path) {
  MeditMesh mesh;
  std::ifstream file(path);
  std::string word;
  while (file >> word) {
    if (word == "Vertices") {
      size_t count = 0;
      file >> count;
      mesh.points.resize(count);
      int reference = 0;
      for (auto& p : mesh.points) file >> p[0] >> p[1] >> p[2] >> reference;
    } else if (word == "Tetrahedra") {
      size_t count = 0;
      file >> count;
      mesh.tets.resize(count);
      mesh.labels.resize(count);
      for (size_t t = 0; t < count; ++t) {
        for (int c = 0; c < 4; ++c) {
          file >> mesh.tets[t][c];
          --mesh.tets[t][c];
        }
        file >> mesh.labels[t];
      }
    }
  }
  return mesh;
}

// The number after "key": in the report.
double reportNumber(const std::string& report, const std::string& key, size_t from = 0) {
  const size_t at = report.find("\"" + key + "\": ", from);
  if (at == std::string::npos) return NAN;
  return std::atof(report.c_str() + at + key.size() + 4);
}

int runOne(const Phantom& phantom, const std::string& setting, int threads) {
  std::string pattern = (fs::temp_directory_path() / "quarvel-segmentation-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path folder = pattern;
  const Quarvel::LabelVolume volume = phantom.make();
  writeNrrd(folder / "labels.nrrd", volume);
  const std::array<double, 3> spacing = volume.spacing();
  const double smallest = *std::min_element(spacing.begin(), spacing.end());
  std::vector<std::string> arguments = {"quarvel-mesh", "-q", "--threads", std::to_string(threads), "--outside",
                                        phantom.outside, "--report", (folder / "run.json").string()};
  std::ostringstream number;
  number.precision(17);
  if (setting == "today") {
    number << 2.0 * smallest;
    for (const std::string& a : {std::string("--no-calibration"), std::string("--min-cell-size"), number.str()}) {
      arguments.push_back(a);
    }
  } else if (setting == "kept") {
    arguments.push_back("--keep-stray-pieces");
  } else if (setting == "quarter") {
    number << 0.25 * smallest;
    arguments.push_back("--min-cell-size");
    arguments.push_back(number.str());
  }
  arguments.push_back((folder / "labels.nrrd").string());
  arguments.push_back((folder / "mesh.mesh").string());
  std::ostringstream out, err;
  const int status = runMeshProgram(arguments, out, err, false);
  if (status != 0) {
    std::printf("  %-8s failed with status %d: %s", setting.c_str(), status, err.str().c_str());
    fs::remove_all(folder);
    return 0;
  }
  std::ifstream reportFile(folder / "run.json");
  const std::string report((std::istreambuf_iterator<char>(reportFile)), std::istreambuf_iterator<char>());
  const MeditMesh mesh = readMedit(folder / "mesh.mesh");
  fs::remove_all(folder);

  // Volumes recomputed from the file's tets, against the voxel counts.
  const size_t labelCount = volume.labelValues.size();
  std::vector<double> meshVolume(labelCount, 0.0);
  long long inverted = 0;
  for (size_t t = 0; t < mesh.tets.size(); ++t) {
    const auto& a = mesh.points[mesh.tets[t][0]];
    double e[3][3];
    for (int c = 1; c < 4; ++c) {
      for (int x = 0; x < 3; ++x) e[c - 1][x] = mesh.points[mesh.tets[t][c]][x] - a[x];
    }
    const double det = e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                       e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                       e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0]);
    if (det <= 0) ++inverted;
    const size_t m = static_cast<size_t>(
        std::find(volume.labelValues.begin(), volume.labelValues.end(), mesh.labels[t]) - volume.labelValues.begin());
    if (m < labelCount) meshVolume[m] += det / 6.0;
  }
  std::string errors;
  double worst = 0.0;
  for (size_t m = 0; m < labelCount; ++m) {
    if (meshVolume[m] == 0.0 && std::string(phantom.outside) != "none" && volume.labelValues[m] == 0) continue;
    const double voxels = static_cast<double>(volume.voxelCounts[m]) * volume.voxelVolume();
    const double difference = (meshVolume[m] - voxels) / voxels * 100.0;
    worst = std::max(worst, std::fabs(difference));
    char text[32];
    std::snprintf(text, sizeof text, " %+.2f", difference);
    errors += text;
  }
  // Components: the image's of 8 voxels or more, those the program's report lists as lost, and
  // the mesh's against the image's per label (equal counts when every component is kept whole).
  Quarvel::LabelGrid grid;
  grid.size = volume.size;
  grid.materialOf = volume.materialOf.data();
  grid.materials = static_cast<int>(labelCount);
  const Quarvel::ImageComponents image = Quarvel::findImageComponents(grid);
  long long large = 0, lostLarge = 0, lostSmall = 0, countsEqual = 0, countsCompared = 0;
  long long split = 0, contact = 0, merged = 0, stray = 0;
  for (size_t c = 0; c < image.voxels.size(); ++c) {
    const bool outside = std::string(phantom.outside) != "none" && volume.labelValues[image.material[c]] == 0;
    if (!outside && image.voxels[c] >= kLargeComponent) ++large;
  }
  for (size_t at = report.find("{\"label\": "); at != std::string::npos; at = report.find("{\"label\": ", at + 1)) {
    const size_t end = report.find('}', at);
    const std::string entry = report.substr(at, end - at);
    const size_t list = entry.find("\"lost_component_voxels\": [");
    if (list == std::string::npos) continue;
    std::istringstream lost(entry.substr(list + std::strlen("\"lost_component_voxels\": [")));
    long long lostHere = 0;
    for (long long voxels = 0; lost >> voxels;) {
      (voxels >= kLargeComponent ? lostLarge : lostSmall) += 1;
      ++lostHere;
      if (lost.peek() == ',') lost.get();
    }
    // The label's mesh components match its kept image components one to one: none split apart
    // or merged, no lost one leaving a piece, no piece linked to no voxel of the label; then the
    // mesh has as many components as the image less the lost ones.
    const auto listLength = [&entry](const std::string& key) {
      const size_t from = entry.find("\"" + key + "\": [");
      if (from == std::string::npos) return 0LL;
      const size_t open = entry.find('[', from), close = entry.find(']', from);
      long long items = 0;
      for (size_t c = open + 1; c < close; ++c) items += entry[c] == ',' ? 1 : 0;
      return close > open + 1 ? items + 1 : 0LL;
    };
    const long long splitHere = listLength("split_component_voxels");
    const long long contactHere = listLength("contact_split_component_voxels");
    const long long mergedHere = listLength("merged_component_voxels");
    const long long strayHere = static_cast<long long>(reportNumber(entry, "stray_mesh_components")) +
                                static_cast<long long>(reportNumber(entry, "lost_leaving_pieces"));
    split += splitHere;
    contact += contactHere;
    merged += mergedHere;
    stray += strayHere;
    const double imageCount = reportNumber(entry, "image_components");
    const double meshCount = reportNumber(entry, "mesh_components");
    ++countsCompared;
    if (splitHere == 0 && contactHere == 0 && mergedHere == 0 && strayHere == 0 && meshCount == imageCount - static_cast<double>(lostHere)) {
      ++countsEqual;
    }
  }
  std::printf("  %-8s %9zu %7.2f s  %6.2f-%6.2f  %4lld  %6.2f %%  %5lld/%-5lld %5lld %6lld  %2lld/%-2lld %5lld %5lld %5lld %5lld  %s\n",
              setting.c_str(), mesh.tets.size(), reportNumber(report, "total_seconds"),
              reportNumber(report, "min_dihedral"), reportNumber(report, "max_dihedral"), inverted, worst,
              large - lostLarge, large, lostLarge, lostSmall, countsEqual, countsCompared, split, contact, merged, stray,
              errors.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 4;
  std::vector<const Phantom*> chosen;
  for (int a = 1; a < argc; ++a) {
    const std::string word = argv[a];
    if (word.rfind("--write=", 0) == 0) {
      // The phantoms as NRRD files, to mesh by hand.
      const fs::path folder = word.substr(std::strlen("--write="));
      for (const Phantom& p : kPhantoms) writeNrrd(folder / (std::string(p.name) + ".nrrd"), p.make());
      return 0;
    }
    if (word.rfind("--threads=", 0) == 0) {
      threads = std::max(1, std::atoi(word.c_str() + std::strlen("--threads=")));
      continue;
    }
    bool known = false;
    for (const Phantom& p : kPhantoms) {
      if (word == p.name) {
        chosen.push_back(&p);
        known = true;
      }
    }
    if (!known) {
      std::cerr << "usage: " << argv[0] << " [--threads=N] [speckled|head|islands|medium]..." << std::endl;
      return 2;
    }
  }
  if (chosen.empty()) {
    for (const Phantom& p : kPhantoms) chosen.push_back(&p);
  }
  int result = 0;
  for (const Phantom* phantom : chosen) {
    std::printf("\n%s: %s, %d threads\n", phantom->name, phantom->description, threads);
    std::printf("  %-8s %9s %9s  %13s  %4s  %8s  %11s %5s %6s  %5s %5s %5s %5s %5s  %s\n", "setting", "tets",
                "time", "angles", "inv", "worst", "kept >= 8", "lost", "small", "equal", "split", "edge", "mrgd", "stray",
                "volume error per label, %");
    for (const char* setting : {"today", "default", "kept", "quarter"}) {
      std::fflush(stdout);
      const pid_t child = fork();
      if (child == 0) _exit(runOne(*phantom, setting, threads));
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("  %-8s ended with status %d\n", setting, status);
        result = 1;
      }
    }
  }
  return result;
}
