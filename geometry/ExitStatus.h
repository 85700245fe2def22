// The program's exit statuses, in one place, and the only function that ends a run.
#pragma once

#include <ostream>
#include <string_view>

namespace Quarvel {

// Every way a run can end. The README lists the same names and values.
enum class ExitStatus : int {
  Success = 0,
  Usage = 0,                  // too few arguments: the usage line is not an error
  OutputFailed = 1,           // a result file could not be opened or fully written
  BadArguments = 2,           // an argument or the output folder cannot make a valid run
  OverwrittenFace = 3,        // a third tet claimed an already matched face
  BadSharedFace = 4,          // a neighbour does not point back when face records are made
  TripleLiftFailed = 5,       // an interior triple could not be lifted onto its face
  TetListedTwice = 6,         // a split tet is listed twice in one corner's tet list
  FaceCountMismatch = 8,      // more face records than counted faces
  GeneralizationFailed = 8,   // a triangle that generalization cannot complete
  DuplicateTet = 9,           // two tets with the same four corners
  NoBackgroundMesh = 10,      // the background mesh source made no mesh
  EmptySizingGrid = 11,       // a volume too small for one sizing voxel per axis
  DegenerateTet = -7,         // a face with two equal corners
  TripleConformFailed = -1,   // a warped triple settled at the origin or at NaN
};

// Writes message and a line end to stream (nothing when message is empty), flushes standard
// output and standard error, and ends the process with status.
[[noreturn]] void endRun(ExitStatus status, std::ostream& stream, std::string_view message);

// Ends the process with status after the caller has printed its own messages.
[[noreturn]] void endRun(ExitStatus status);

}  // namespace Quarvel
