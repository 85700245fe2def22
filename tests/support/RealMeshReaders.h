// Runs tests/support/read_mesh.py, which reads a mesh file with a real reader (VTK, meshio or
// gmsh) and recomputes counts, orientation and per-label volumes from what that reader returns.
#pragma once

#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "geometry/Vector3.h"

namespace testsupport {

struct ReadBack {
  enum class Outcome { Read, ReaderMissing, Rejected };
  Outcome outcome = Outcome::Rejected;
  std::string messages;  // everything the script printed, for failure messages
  long long points = -1;
  long long tets = -1;
  long long nonpositive = -1;
  double minVolume = 0.0;
  std::map<long long, long long> tetsPerLabel;
  std::map<long long, double> volumePerLabel;
  std::map<long long, Vector3> centroidPerLabel;
  std::map<long long, long long> physicalTags;  // gmsh only
};

constexpr const char* kSystemPython = "/usr/bin/python3";

// reader is "vtk", "meshio" or "gmsh".
inline ReadBack readWithRealReader(const std::string& reader, const std::string& file) {
  ReadBack result;
  if (access(kSystemPython, X_OK) != 0) {
    result.outcome = ReadBack::Outcome::ReaderMissing;
    return result;
  }
  const std::string command =
      std::string(kSystemPython) + " '" + QUARVEL_READ_MESH_SCRIPT + "' " + reader + " '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) result.messages.append(chunk, n);
  const int raw = pclose(pipe);
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (status == 77) {
    result.outcome = ReadBack::Outcome::ReaderMissing;
    return result;
  }
  if (status != 0) return result;
  // The figures follow the line "begin"; readers may print their own lines before it.
  const size_t begin = result.messages.rfind("begin\n");
  if (begin == std::string::npos) return result;
  std::istringstream lines(result.messages.substr(begin + 6));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "points") words >> result.points;
    if (key == "tets") words >> result.tets;
    if (key == "nonpositive") words >> result.nonpositive;
    if (key == "min_volume") words >> result.minVolume;
    if (key == "label") {
      long long value = 0;
      words >> value;
      double x = 0.0, y = 0.0, z = 0.0;
      words >> result.tetsPerLabel[value] >> result.volumePerLabel[value] >> x >> y >> z;
      result.centroidPerLabel[value] = Vector3(x, y, z);
    }
    if (key == "physical_tag") {
      long long value = 0;
      words >> value;
      words >> result.physicalTags[value];
    }
  }
  result.outcome = ReadBack::Outcome::Read;
  return result;
}

}  // namespace testsupport
