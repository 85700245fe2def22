// The experiment stages, in their fixed order.
#include "driver/ExperimentRun.h"

void runExperimentStages(const ExperimentSettings&) {}
