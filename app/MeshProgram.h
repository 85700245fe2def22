// quarvel-mesh as a library call: parse, read or make the volume, mesh it, write the mesh file
// and print the summary. Never ends the process; returns the exit status.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// arguments[0] is the program name. The summary goes to out, progress and errors to err; the
// progress bar is drawn only when errIsTerminal.
int runMeshProgram(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                   bool errIsTerminal);
