// A fresh temporary folder for the driver tests, removed with everything in it on destruction,
// and a runner for the built program that keeps its console streams apart.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct TemporaryFolder {
  std::filesystem::path path;

  TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarvel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  // Names of the entries directly inside folder, sorted.
  static std::vector<std::string> entries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream stream(file, std::ios::binary);
  std::ostringstream text;
  text << stream.rdbuf();
  return text.str();
}

struct ProgramRun {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string output;
  std::string errors;
};

// Runs program with the given argument words (each single-quoted) in workingFolder; the console
// streams land in streamsFolder, outside the working folder.
inline ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& workingFolder, const std::filesystem::path& streamsFolder) {
  std::string command = "cd '" + workingFolder.string() + "' && '" + program + "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  const std::filesystem::path outputFile = streamsFolder / "stdout.txt";
  const std::filesystem::path errorFile = streamsFolder / "stderr.txt";
  command += " > '" + outputFile.string() + "' 2> '" + errorFile.string() + "'";
  const int raw = std::system(command.c_str());
  ProgramRun run;
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  run.output = readFile(outputFile);
  run.errors = readFile(errorFile);
  std::filesystem::remove(outputFile);
  std::filesystem::remove(errorFile);
  return run;
}

// The id of a process that has ended and been reaped: no process has it (until the system hands
// it out again, which takes a full turn of the ids).
inline pid_t endedProcessId() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  if (child > 0) waitpid(child, nullptr, 0);
  return child;
}

}  // namespace testsupport
