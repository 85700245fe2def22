// The whole program behind main: clock, arguments, experiment stages, report, exit status.
#pragma once

// Returns the process exit status.
int runMain(int argc, char** argv);
