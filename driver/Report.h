// The run clock and the "experiment.info" report.
#pragma once

#include <cstdint>

struct ExperimentSettings;

// Wall-clock time in whole milliseconds since 1970-01-01 00:00 UTC.
std::int64_t currentTimeMillis();

// Writes path + "/experiment.info" (replacing it): the size, the material count and the time from
// t0 to t1 in seconds. A file that cannot be written is reported on standard error and makes the
// run end with a failure status; the run goes on.
void writeReport(const ExperimentSettings& settings, std::int64_t t0, std::int64_t t1);
