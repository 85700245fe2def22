// Result files that could not be written: reported once each, remembered for the exit status.
#pragma once

#include <fstream>
#include <string>

#include "geometry/ExitStatus.h"

namespace Quarvel {

// Prints "Failed to write file '<fileName>'." on standard error and remembers the failure.
void reportOutputFailure(const std::string& fileName);

// Remembers a failure whose message the caller has printed itself.
void markOutputFailure();

// Flushes and closes stream, checking it before and after the close; on any failure reports
// fileName with reportOutputFailure. Returns true when the file was written completely.
bool closeOutputFile(std::ofstream& stream, const std::string& fileName);

// True once any result file of this process has been lost.
bool outputFailed();

// The status a run that reached its end should exit with: Success, or OutputFailed.
ExitStatus finalExitStatus();

}  // namespace Quarvel
