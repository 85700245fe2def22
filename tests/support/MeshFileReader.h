// Reads .node/.ele files back into a plain tet list, without any of the program's code, so that
// end-to-end tests can judge what a run wrote. Lines starting with '#' and empty lines are skipped.
#pragma once

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/Vector3.h"
#include "tests/support/MeshChecks.h"

namespace MeshFileReader {

struct MeshFiles {
  bool ok = false;
  std::string error;                          // what went wrong when ok is false
  int attributeCount = -1;                    // attributes per tet, from the .ele header
  MeshChecks::TetSoup soup;                   // 0-based corner indices
  std::vector<std::vector<long long>> attributes;  // per tet, as written (label + 1, parent + 1)
};

namespace detail {

// The next line that is neither empty nor a comment; false at the end of the file.
inline bool nextDataLine(std::istream& in, std::string& line) {
  while (std::getline(in, line)) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    return true;
  }
  return false;
}

// True when nothing but blanks is left on the line.
inline bool atEnd(std::istringstream& in) {
  in >> std::ws;
  return in.eof();
}

}  // namespace detail

// Reads base + ".node" and base + ".ele". Numbering must run 1, 2, 3, ... in both files, and every
// corner must name a node of the .node file.
inline MeshFiles readNodeEle(const std::string& base) {
  MeshFiles result;
  std::string line;

  std::ifstream node(base + ".node");
  if (!node) {
    result.error = "cannot open " + base + ".node";
    return result;
  }
  long long nodeCount = -1;
  int dimension = 0, nodeAttributes = -1, markers = -1;
  {
    if (!detail::nextDataLine(node, line)) {
      result.error = "no .node header";
      return result;
    }
    std::istringstream header(line);
    if (!(header >> nodeCount >> dimension >> nodeAttributes >> markers) || !detail::atEnd(header) ||
        nodeCount < 0 || dimension != 3 || nodeAttributes != 0 || markers != 0) {
      result.error = "bad .node header: " + line;
      return result;
    }
  }
  for (long long i = 0; i < nodeCount; ++i) {
    if (!detail::nextDataLine(node, line)) {
      result.error = "the .node file ends after " + std::to_string(i) + " nodes";
      return result;
    }
    std::istringstream entry(line);
    long long number = 0;
    Vector3 p;
    if (!(entry >> number >> p.x >> p.y >> p.z) || !detail::atEnd(entry) || number != i + 1) {
      result.error = "bad .node line: " + line;
      return result;
    }
    result.soup.points.push_back(p);
  }
  if (detail::nextDataLine(node, line)) {
    result.error = "extra .node line: " + line;
    return result;
  }

  std::ifstream ele(base + ".ele");
  if (!ele) {
    result.error = "cannot open " + base + ".ele";
    return result;
  }
  long long tetCount = -1;
  int cornersPerTet = 0;
  {
    if (!detail::nextDataLine(ele, line)) {
      result.error = "no .ele header";
      return result;
    }
    std::istringstream header(line);
    if (!(header >> tetCount >> cornersPerTet >> result.attributeCount) || !detail::atEnd(header) ||
        tetCount < 0 || cornersPerTet != 4 || result.attributeCount < 0) {
      result.error = "bad .ele header: " + line;
      return result;
    }
  }
  for (long long i = 0; i < tetCount; ++i) {
    if (!detail::nextDataLine(ele, line)) {
      result.error = "the .ele file ends after " + std::to_string(i) + " tets";
      return result;
    }
    std::istringstream entry(line);
    long long number = 0;
    std::array<long long, 4> c{};
    if (!(entry >> number >> c[0] >> c[1] >> c[2] >> c[3]) || number != i + 1) {
      result.error = "bad .ele line: " + line;
      return result;
    }
    std::array<int, 4> tet{};
    for (int k = 0; k < 4; ++k) {
      if (c[k] < 1 || c[k] > nodeCount) {
        result.error = "corner outside the node list: " + line;
        return result;
      }
      tet[k] = static_cast<int>(c[k] - 1);
    }
    std::vector<long long> attributes(result.attributeCount);
    for (long long& a : attributes) {
      if (!(entry >> a)) {
        result.error = "missing attribute: " + line;
        return result;
      }
    }
    if (!detail::atEnd(entry)) {
      result.error = "extra numbers on .ele line: " + line;
      return result;
    }
    result.soup.tets.push_back(tet);
    result.attributes.push_back(std::move(attributes));
  }
  if (detail::nextDataLine(ele, line)) {
    result.error = "extra .ele line: " + line;
    return result;
  }
  result.ok = true;
  return result;
}

// The whole file as bytes; empty when it cannot be read.
inline std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The lines of a text file, without their line ends.
inline std::vector<std::string> readLines(const std::string& name) {
  std::ifstream in(name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace MeshFileReader
