// Small fixtures for the sizing tests: analytic volumes, a temporary working directory, file
// reading and the NRRD reader found on the path.
#pragma once

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "geometry/AbstractField.h"
#include "geometry/Volume.h"

namespace SizingFixtures {

using MaterialFunction = std::function<double(double x, double y, double z)>;

// A volume that evaluates one function per material straight at the point, rounded to float,
// and counts its evaluations.
class FunctionVolume : public Quarvel::AbstractVolume {
 public:
  FunctionVolume(std::vector<MaterialFunction> functions, const Vector3& size)
      : materials(std::move(functions)), box(Vector3(0, 0, 0), size) {}

  std::string name() const override { return "function volume"; }
  float valueAt(float x, float y, float z, int material) const override {
    ++evaluations;
    return static_cast<float>(materials[material](x, y, z));
  }
  float valueAt(const Vector3& p, int material) const override {
    ++evaluations;
    return static_cast<float>(materials[material](p.x, p.y, p.z));
  }
  int numberOfMaterials() const override { return static_cast<int>(materials.size()); }
  BoundingBox& bounds() override { return box; }
  const BoundingBox& bounds() const override { return box; }

  mutable long evaluations = 0;

 private:
  std::vector<MaterialFunction> materials;
  BoundingBox box;
};

// An analytic material field over the box from the origin to size, for building a Quarvel::Volume.
class FunctionField : public Quarvel::AbstractScalarField {
 public:
  FunctionField(MaterialFunction function, const Vector3& size) : f(std::move(function)), box(Vector3(0, 0, 0), size) {}
  using Quarvel::AbstractField<double>::valueAt;
  double valueAt(double x, double y, double z) const override { return f(x, y, z); }
  BoundingBox bounds() const override { return box; }

 private:
  MaterialFunction f;
  BoundingBox box;
};

// A Quarvel::Volume over analytic fields; it keeps the fields alive.
struct AnalyticVolume {
  AnalyticVolume(const std::vector<MaterialFunction>& functions, const Vector3& size) {
    std::vector<Quarvel::AbstractScalarField*> pointers;
    for (const MaterialFunction& f : functions) {
      fields.push_back(std::make_unique<FunctionField>(f, size));
      pointers.push_back(fields.back().get());
    }
    volume = std::make_unique<Quarvel::Volume>(pointers);
  }
  std::vector<std::unique_ptr<FunctionField>> fields;
  std::unique_ptr<Quarvel::Volume> volume;
};

// Material 0 a constant background of 0; material m >= 1 a ball of radius r[m - 1] around c[m - 1],
// 1 at the centre, 0 on the sphere.
inline std::vector<MaterialFunction> ballMaterials(const std::vector<Vector3>& centres, const std::vector<double>& radii) {
  std::vector<MaterialFunction> functions{[](double, double, double) { return 0.0; }};
  for (std::size_t n = 0; n < centres.size(); ++n) {
    const Vector3 c = centres[n];
    const double r = radii[n];
    functions.push_back([c, r](double x, double y, double z) {
      return 1.0 - std::sqrt((x - c.x) * (x - c.x) + (y - c.y) * (y - c.y) + (z - c.z) * (z - c.z)) / r;
    });
  }
  return functions;
}

// Two materials, linear in x, that meet on the plane x = crossing.
inline std::vector<MaterialFunction> planeMaterials(double crossing) {
  return {[crossing](double x, double, double) { return crossing - x; },
          [crossing](double x, double, double) { return x - crossing; }};
}

// A fresh temporary folder, removed on destruction; optionally the working directory meanwhile.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(bool enter) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-sizing-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) folder = buffer.data();
    if (enter && !folder.empty()) {
      previous = std::filesystem::current_path();
      std::filesystem::current_path(folder);
    }
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!previous.empty()) std::filesystem::current_path(previous, ignored);
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  std::string path(const std::string& name) const { return (std::filesystem::path(folder) / name).string(); }
  bool isReady() const { return !folder.empty(); }

 private:
  std::string folder;
  std::filesystem::path previous;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The header (up to and including the first pair of line feeds) and the data after it.
inline std::pair<std::string, std::string> splitNrrd(const std::string& bytes) {
  const std::size_t end = bytes.find("\n\n");
  if (end == std::string::npos) return {bytes, std::string()};
  return {bytes.substr(0, end + 2), bytes.substr(end + 2)};
}

inline std::vector<float> floatsOf(const std::string& data) {
  std::vector<float> values(data.size() / 4);
  for (std::size_t n = 0; n < values.size(); ++n) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(data[4 * n + i]);
    const std::uint32_t bits = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
                               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    std::memcpy(&values[n], &bits, 4);
  }
  return values;
}

// teem's NRRD tool: "unu", or "teem-unu" as Debian names it; empty when neither is installed.
inline std::string nrrdTool() {
  for (const char* name : {"unu", "teem-unu"}) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return name;
  }
  return std::string();
}

// Runs a shell command; its standard output and exit status.
inline std::pair<std::string, int> runCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {output, -1};
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  const int status = pclose(pipe);
  return {output, status};
}

}  // namespace SizingFixtures
