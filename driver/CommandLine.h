// The command line: dimx dimy dimz mats path, positional and required.
#pragma once

struct ExperimentSettings;

// Reads the five arguments after the program name into new settings (never released) and echoes
// them on standard output. With fewer than five it prints the usage line and ends the process with
// status 0; a value that cannot make a valid run, or an output folder that does not exist or cannot
// be written, ends it with status 2 and a message on standard error, before any file is written.
ExperimentSettings* parseArguments(int argc, char** argv);
