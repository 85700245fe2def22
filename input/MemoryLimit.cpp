// The memory limits in force for this process, read from sysconf, getrlimit and the cgroup files.
#include "input/MemoryLimit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace Quarvel {

namespace {

// A limit file's value: a byte count, or "max" (none); infinite when missing or unreadable.
double limitFile(const std::string& path) {
  std::ifstream file(path);
  std::string word;
  if (!(file >> word) || word == "max") return HUGE_VAL;
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // cgroup v1 writes "no limit" as a page-rounded 2^63.
  if (end == word.c_str() || !(value > 0.0) || value >= 9.2e18) return HUGE_VAL;
  return value;
}

// The smallest limit of a cgroup and its parents up to the root of the hierarchy.
double limitAlongPath(const std::string& hierarchy, std::string path, const char* file) {
  double smallest = HUGE_VAL;
  while (true) {
    smallest = std::min(smallest, limitFile(hierarchy + path + (path.empty() || path.back() != '/' ? "/" : "") + file));
    if (path.empty() || path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return smallest;
}

double mappedBytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0.0;
  if (!(statm >> pages)) return 0.0;
  return pages * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double resourceLimit(int resource) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return HUGE_VAL;
  return static_cast<double>(limit.rlim_cur);
}

}  // namespace

double cgroupMemoryLimit(const std::string& procRoot, const std::string& cgroupRoot) {
  std::ifstream groups(procRoot + "/self/cgroup");
  double smallest = HUGE_VAL;
  for (std::string line; std::getline(groups, line);) {
    // "ID:CONTROLLERS:PATH": v2 has ID 0 and no controllers, v1 names "memory" among them.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (controllers.empty()) {
      // The v2 hierarchy is mounted at the root itself, or beside v1 ones as "unified".
      smallest = std::min({smallest, limitAlongPath(cgroupRoot, path, "memory.max"),
                           limitAlongPath(cgroupRoot + "/unified", path, "memory.max")});
    } else {
      std::stringstream names(controllers);
      for (std::string name; std::getline(names, name, ',');) {
        if (name == "memory") {
          smallest = std::min(smallest, limitAlongPath(cgroupRoot + "/memory", path, "memory.limit_in_bytes"));
        }
      }
    }
  }
  return smallest;
}

MemoryLimit memoryLimit() {
  MemoryLimit limit{HUGE_VAL, "physical memory of this machine"};
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0) limit.bytes = static_cast<double>(pages) * static_cast<double>(pageSize);
  const auto tighter = [&](double bytes, const char* source) {
    if (bytes < limit.bytes) limit = {std::max(0.0, bytes), source};
  };
  tighter(resourceLimit(RLIMIT_AS) - mappedBytes(), "address-space limit of the process (RLIMIT_AS)");
  tighter(resourceLimit(RLIMIT_DATA), "data limit of the process (RLIMIT_DATA)");
  tighter(cgroupMemoryLimit("/proc", "/sys/fs/cgroup"), "memory limit of the process's cgroup");
  return limit;
}

std::string memoryText(double bytes) {
  char text[64];
  if (bytes >= 10.0 * 1024.0 * 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%lld MiB", static_cast<long long>(bytes / (1024.0 * 1024.0)));
  }
  return text;
}

}  // namespace Quarvel
