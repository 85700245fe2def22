// Runs tests/support/read_mesh.py, which reads a mesh file with a real reader (VTK, meshio or
// gmsh) and recomputes counts, orientation and per-label volumes from what that reader returns.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "geometry/Vector3.h"
#include "tests/support/PythonScript.h"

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

// reader is "vtk", "meshio" or "gmsh".
inline ReadBack readWithRealReader(const std::string& reader, const std::string& file) {
  ReadBack result;
  const ScriptRun run = runPythonScript(QUARVEL_READ_MESH_SCRIPT, {reader, file});
  result.messages = run.messages;
  if (run.outcome == ScriptRun::Outcome::Missing) {
    result.outcome = ReadBack::Outcome::ReaderMissing;
    return result;
  }
  if (run.outcome != ScriptRun::Outcome::Done) return result;
  for (const std::vector<std::string>& line : run.lines) {
    if (line.empty()) continue;
    const std::string& key = line[0];
    auto at = [&line](size_t i) { return i < line.size() ? line[i] : std::string("0"); };
    if (key == "points") result.points = std::stoll(at(1));
    if (key == "tets") result.tets = std::stoll(at(1));
    if (key == "nonpositive") result.nonpositive = std::stoll(at(1));
    if (key == "min_volume") result.minVolume = std::stod(at(1));
    if (key == "label") {
      const long long value = std::stoll(at(1));
      result.tetsPerLabel[value] = std::stoll(at(2));
      result.volumePerLabel[value] = std::stod(at(3));
      result.centroidPerLabel[value] = Vector3(std::stod(at(4)), std::stod(at(5)), std::stod(at(6)));
    }
    if (key == "physical_tag") result.physicalTags[std::stoll(at(1))] = std::stoll(at(2));
  }
  result.outcome = ReadBack::Outcome::Read;
  return result;
}

}  // namespace testsupport
