// Command line: the usage line, atoi-style reading, the argument and output-folder checks, the echo.
#include "driver/CommandLine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "driver/CommandLineDetail.h"
#include "driver/ExperimentSettings.h"
#include "geometry/ExitStatus.h"

namespace detail {
namespace {

// Turns the five positional words into an ExperimentSettings or ends the process. Each check
// returns a message, with an empty string meaning a pass, and parseArguments runs the value checks
// first and the folder check second. Only when both pass are the words read again, by the same
// readInteger, so the stored numbers are the ones that were checked. Reading stops at the first
// non-digit, so "12abc" counts as 12.
const char* skipBlanksAndSign(const char* word) {
  while (std::isspace(static_cast<unsigned char>(*word))) ++word;
  if (*word == '+' || *word == '-') ++word;
  return word;
}

// Bytes as a whole number of MiB, for the messages.
std::string mebibytes(double bytes) {
  std::ostringstream text;
  // The cast drops the fraction, so 1.9 MiB prints as 1 MiB.
  text << static_cast<long long>(bytes / (1024.0 * 1024.0)) << " MiB";
  return text.str();
}

std::string dimensionsText(const Vector3& dimensions) {
  std::ostringstream text;
  text << static_cast<long long>(dimensions.x) << " x " << static_cast<long long>(dimensions.y) << " x "
       << static_cast<long long>(dimensions.z);
  return text.str();
}

}  // namespace

int readInteger(const char* word) {
  // strtoll itself saturates on overflow, so the two clamps below also cover words too long for a
  // long long: "99999999999" gives 2147483647.
  const long long value = std::strtoll(word, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

bool hasLeadingDigits(const char* word) {
  return std::isdigit(static_cast<unsigned char>(*skipBlanksAndSign(word))) != 0;
}

double sizingSampleCount(const Vector3& dimensions) {
  // In double: each factor is below 2^33, and a product too large to be exact is far beyond the limit.
  return (dimensions.x * kSizingResolutionFactor) * (dimensions.y * kSizingResolutionFactor) *
         (dimensions.z * kSizingResolutionFactor);
}

// For 64 x 64 x 64 voxels and 4 materials: 2097152 sizing samples take 128 MiB, 262144 voxels
// times 5 fields take 5 MiB, and the background tets take 384 MiB, 517 MiB in all.
double estimatePeakMemoryBytes(const Vector3& dimensions, int materials) {
  const double voxels = dimensions.x * dimensions.y * dimensions.z;
  return sizingSampleCount(dimensions) * kBytesPerSizingVoxel +
         voxels * (materials + 1.0) * kBytesPerMaterialSample +
         voxels * kBackgroundTetsPerVoxel * kBytesPerBackgroundTet;
}

double physicalMemoryBytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return HUGE_VAL;  // unknown: do not reject on memory
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

std::string argumentValueProblem(const char* const words[4], double physicalMemory) {
  static const char* const kDimensionNames[3] = {"dimx", "dimy", "dimz"};
  double dimensions[3];
  for (int axis = 0; axis < 3; ++axis) {
    const int value = readInteger(words[axis]);
    // A value saturated to INT_MAX passes here and is caught by the sample limit below, even when
    // the other two dimensions are 1.
    if (!hasLeadingDigits(words[axis]) || value < 1) {
      return std::string("Invalid ") + kDimensionNames[axis] + " \"" + words[axis] +
             "\": expected a whole number of at least 1.";
    }
    dimensions[axis] = value;
  }
  const int materials = readInteger(words[3]);
  // The digit test matters here because 0 is a valid count: "abc" also reads as 0 and would
  // otherwise pass.
  if (!hasLeadingDigits(words[3]) || materials < 0 || materials > kMaximumMaterials) {
    std::ostringstream text;
    text << "Invalid mats \"" << words[3] << "\": expected a whole number from 0 to " << kMaximumMaterials << ".";
    return text.str();
  }
  const Vector3 size(dimensions[0], dimensions[1], dimensions[2]);
  const double samples = sizingSampleCount(size);
  // For a cube the largest accepted side is 645 (2146689000 samples); 646 gives 2156689088 and is
  // rejected.
  if (samples > kMaximumGridSamples) {
    std::ostringstream text;
    // std::fixed comes before the sample count because default notation would shorten 2156689088
    // to 2.15669e+09.
    text << "Invalid dimensions " << dimensionsText(size) << ": the sizing grid (" << kSizingResolutionFactor
         << " times finer per axis) would hold " << std::fixed << std::setprecision(0) << samples
         << " samples; dimx * dimy * dimz * 8 must be at most " << static_cast<long long>(kMaximumGridSamples)
         << ".";
    return text.str();
  }
  const double memory = estimatePeakMemoryBytes(size, materials);
  // An unknown memory size arrives as HUGE_VAL, which no estimate exceeds, so mebibytes is never
  // asked to convert an infinity.
  if (memory > physicalMemory) {
    std::ostringstream text;
    text << "Invalid dimensions " << dimensionsText(size) << " (mats " << materials
         << "): the run needs an estimated " << mebibytes(memory) << " of memory, more than the "
         << mebibytes(physicalMemory) << " of physical memory of this machine.";
    return text.str();
  }
  return std::string();
}

std::string outputFolderProblem(const std::string& path) {
  struct stat status;
  // st_mode is read only after stat succeeds, since a failed call leaves it unset. stat follows
  // symbolic links, so a link to a folder is accepted.
  if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return "Invalid path \"" + path + "\": no such folder; expected an existing, writable folder.";
  }
  // Creating a file in a folder takes search permission (X_OK) as well as write permission.
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    return "Invalid path \"" + path + "\": the output folder cannot be written; expected an existing, writable folder.";
  }
  return std::string();
}

}  // namespace detail

ExperimentSettings* parseArguments(int argc, char** argv) {
  // Six counts the program name plus five words; further words are ignored. endRun exits the
  // process, so the code below can rely on argv[1] to argv[5].
  if (argc < 6) {
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    Quarvel::endRun(Quarvel::ExitStatus::Usage, std::cout,
                    "usage: " + program + " [dimx] [dimy] [dimz] [mats] [path]");
  }
  std::cout << "Parsing Commandline Arguments" << std::endl;

  // Every check comes before any work and before any file is written.
  const char* const valueWords[4] = {argv[1], argv[2], argv[3], argv[4]};
  const std::string valueProblem = detail::argumentValueProblem(valueWords, detail::physicalMemoryBytes());
  if (!valueProblem.empty()) Quarvel::endRun(Quarvel::ExitStatus::BadArguments, std::cerr, valueProblem);
  const std::string path = argv[5];
  const std::string folderProblem = detail::outputFolderProblem(path);
  if (!folderProblem.empty()) Quarvel::endRun(Quarvel::ExitStatus::BadArguments, std::cerr, folderProblem);

  ExperimentSettings* settings = new ExperimentSettings();
  settings->dimensions = Vector3(detail::readInteger(argv[1]), detail::readInteger(argv[2]),
                                 detail::readInteger(argv[3]));
  settings->materials = detail::readInteger(argv[4]);
  settings->path = path;

  std::cout << "Volume Dimensions: " << settings->dimensions.toString() << std::endl;
  std::cout << "Material Count:    " << settings->materials << std::endl;
  std::cout << "Path: " << settings->path << std::endl;
  return settings;
}
