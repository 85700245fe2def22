// The whole run behind main, in its fixed order.
#include "driver/Driver.h"

#include <cstdint>

#include "driver/CommandLine.h"
#include "driver/ExperimentRun.h"
#include "driver/ExperimentSettings.h"
#include "driver/Report.h"
#include "geometry/OutputFile.h"

int runMain(int argc, char** argv) {
  // The reported time covers the parsing and every experiment stage.
  const std::int64_t t0 = currentTimeMillis();
  // The settings live until the process ends.
  const ExperimentSettings* settings = parseArguments(argc, argv);
  runExperimentStages(*settings);
  const std::int64_t t1 = currentTimeMillis();
  writeReport(*settings, t0, t1);
  // Non-zero when any result file of the run was lost.
  return static_cast<int>(Quarvel::finalExitStatus());
}
