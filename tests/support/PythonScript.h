// Runs one of the checking scripts of tests/support under /usr/bin/python3 and collects the lines
// it prints after "begin", each split into words. Status 77 means the program the script drives
// (a reader or a solver) is not installed.
#pragma once

#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct ScriptRun {
  enum class Outcome { Done, Missing, Failed };
  Outcome outcome = Outcome::Failed;
  std::string messages;  // everything the script printed, for failure messages
  std::vector<std::vector<std::string>> lines;

  // The words after key on the first line that starts with it (empty when there is none).
  std::vector<std::string> find(const std::string& key) const {
    for (const auto& line : lines) {
      if (!line.empty() && line[0] == key) return std::vector<std::string>(line.begin() + 1, line.end());
    }
    return {};
  }
  double number(const std::string& key) const {
    const std::vector<std::string> words = find(key);
    return words.empty() ? -1.0 : std::stod(words[0]);
  }
};

constexpr const char* kSystemPython = "/usr/bin/python3";

// Runs a shell command and returns what it printed on its standard output; status, when given,
// receives its wait status (-1 when it could not be started).
inline std::string commandOutput(const std::string& command, int* status = nullptr) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return text;
  }
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  const int raw = pclose(pipe);
  if (status != nullptr) *status = raw;
  return text;
}

inline ScriptRun runPythonScript(const std::string& script, const std::vector<std::string>& arguments) {
  ScriptRun run;
  if (access(kSystemPython, X_OK) != 0) {
    run.outcome = ScriptRun::Outcome::Missing;
    return run;
  }
  std::string command = std::string(kSystemPython) + " '" + script + "'";
  for (const std::string& argument : arguments) command += " '" + argument + "'";
  command += " 2>&1";
  int raw = -1;
  run.messages = commandOutput(command, &raw);
  if (raw == -1) return run;
  const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (status == 77) {
    run.outcome = ScriptRun::Outcome::Missing;
    return run;
  }
  const size_t begin = run.messages.rfind("begin\n");
  if (status != 0 || begin == std::string::npos) return run;
  std::istringstream text(run.messages.substr(begin + 6));
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    std::vector<std::string> split;
    for (std::string word; words >> word;) split.push_back(word);
    run.lines.push_back(split);
  }
  run.outcome = ScriptRun::Outcome::Done;
  return run;
}

}  // namespace testsupport
