// Ends a run: flushes the console streams so no message is lost, then exits.
#include "geometry/ExitStatus.h"

#include <cstdlib>
#include <iostream>

namespace Quarvel {

void endRun(ExitStatus status, std::ostream& stream, std::string_view message) {
  if (!message.empty()) stream << message << std::endl;
  endRun(status);
}

void endRun(ExitStatus status) {
  std::cout.flush();
  std::cerr.flush();
  std::exit(static_cast<int>(status));
}

}  // namespace Quarvel
