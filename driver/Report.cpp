// The run clock and the four-line report of a run.
#include "driver/Report.h"

#include <chrono>
#include <fstream>
#include <string>

#include "driver/ExperimentSettings.h"
#include "geometry/OutputFile.h"

// Supplies the clock readings that bracket a run and writes their difference, with the settings,
// to the report; 1234 ms appears as 1.234 seconds.
std::int64_t currentTimeMillis() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count();
}

void writeReport(const ExperimentSettings& settings, std::int64_t t0, std::int64_t t1) {
  const std::string fileName = settings.path + "/experiment.info";
  std::ofstream file(fileName, std::ios::out | std::ios::trunc);
  if (file.is_open()) {
    file << "Experiment Info" << std::endl;
    file << "Size: " << settings.dimensions.toString() << std::endl;
    file << "Materials: " << settings.materials << std::endl;
    // Default notation: at most six significant digits.
    file << "Time: " << static_cast<double>(t1 - t0) / 1000.0 << " seconds" << std::endl;
  }
  // Called outside the if, so a file that failed to open also reaches closeOutputFile and the loss
  // is reported.
  Quarvel::closeOutputFile(file, fileName);
}
