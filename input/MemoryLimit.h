// How much memory a run may use: the smallest of the machine's physical memory, the process's
// address-space and data limits (RLIMIT_AS, RLIMIT_DATA, as a batch scheduler or `ulimit -v`
// sets them) and the memory limit of its cgroup (v2 memory.max, v1 memory.limit_in_bytes).
#pragma once

#include <string>

namespace Quarvel {

struct MemoryLimit {
  // Bytes; infinite when nothing is known.
  double bytes = 0.0;
  // What sets it, for messages: "physical memory of this machine", "address-space limit of the
  // process (RLIMIT_AS)", "memory limit of the process's cgroup (memory.max)", "--max-memory".
  std::string source;
};

// The smallest limit in force now. The address-space limit counts what the process has mapped
// already against it.
MemoryLimit memoryLimit();

// The smallest limit of the cgroups of the process: /proc/self/cgroup read under procRoot and the
// limit files under cgroupRoot (the real ones are "/proc" and "/sys/fs/cgroup"), each cgroup and
// its parents. Infinite when there is none.
double cgroupMemoryLimit(const std::string& procRoot, const std::string& cgroupRoot);

// "1536 MiB", "3.2 GiB": a byte count for people.
std::string memoryText(double bytes);

}  // namespace Quarvel
