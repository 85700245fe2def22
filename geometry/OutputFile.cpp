// Bookkeeping for lost result files, shared by every writer of the program.
#include "geometry/OutputFile.h"

#include <iostream>

namespace Quarvel {
namespace {
// One flag for the whole process; nothing here clears it, so one lost file decides the final
// status even if later ones succeed.
bool anyOutputFailed = false;
}

void reportOutputFailure(const std::string& fileName) {
  std::cerr << "Failed to write file '" << fileName << "'." << std::endl;
  markOutputFailure();
}

void markOutputFailure() { anyOutputFailed = true; }

bool closeOutputFile(std::ofstream& stream, const std::string& fileName) {
  // Taken before the flush so that a failed open or an earlier write error counts; flush and close
  // can then only turn ok to false.
  bool ok = stream.is_open() && static_cast<bool>(stream);
  if (stream.is_open()) {
    stream.flush();
    ok = ok && static_cast<bool>(stream);
    stream.close();
    ok = ok && !stream.fail();
  }
  if (!ok) reportOutputFailure(fileName);
  return ok;
}

bool outputFailed() { return anyOutputFailed; }

ExitStatus finalExitStatus() { return anyOutputFailed ? ExitStatus::OutputFailed : ExitStatus::Success; }

}  // namespace Quarvel
