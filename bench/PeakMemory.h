// Peak resident memory of the benchmark process, read from /proc/self/status (Linux).
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace benchmemory {

// Peak resident set of this process in bytes (VmHWM), or 0 where it cannot be read.
inline double peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024.0;
  }
  return 0.0;
}

// Starts a new peak: free heap pages go back to the system, then writing 5 to clear_refs lowers
// VmHWM to the current resident size, so the next reading is one measurement's own peak.
// Returns false where the peak cannot be reset (the readings are then cumulative).
inline bool resetPeakResident() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

}  // namespace benchmemory
