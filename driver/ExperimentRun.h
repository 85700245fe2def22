// The experiment stages run between parsing the arguments and writing the report.
#pragma once

struct ExperimentSettings;

// Volume, sizing field, background mesh, the three mesh writes and the conforming mesher.
void runExperimentStages(const ExperimentSettings& settings);
