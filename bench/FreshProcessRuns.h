// Runs the benchmark configurations named on the command line (all when none is named), each in a
// fresh child process, so that nothing of an earlier run (memory peaks, the random sequence) is
// left for the next.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace benchruns {

// Config has a `name` compared with the arguments; run returns 0 on success. Returns 2 for an
// unknown name, 1 when any run failed, else 0.
template <typename Config, size_t N, typename Run>
int runNamedInFreshProcesses(int argc, char** argv, const Config (&configs)[N], Run run) {
  std::vector<Config> selected;
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const Config& c : configs) {
      if (std::string(argv[i]) == c.name) {
        selected.push_back(c);
        known = true;
      }
    }
    if (!known) {
      std::cerr << "usage: " << argv[0] << " [";
      for (size_t c = 0; c < N; ++c) std::cerr << (c > 0 ? "|" : "") << configs[c].name;
      std::cerr << "]..." << std::endl;
      return 2;
    }
  }
  if (selected.empty()) selected.assign(std::begin(configs), std::end(configs));

  int result = 0;
  for (const Config& config : selected) {
    std::cout.flush();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) std::_Exit(run(config) == 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::cerr << "the " << config.name << " run ended with status " << status << std::endl;
      result = 1;
    }
  }
  return result;
}

}  // namespace benchruns
