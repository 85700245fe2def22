// Progress lines of the mesher phases: "Title..." flushed without a line end, then " done."
// or " done. [count]" when the phase finishes. Nothing is printed when the line is not shown.
#pragma once

#include <iostream>

class ProgressLine {
 public:
  ProgressLine(bool shown, const char* title) : isShown(shown) {
    if (isShown) std::cout << title << std::flush;
  }

  void done() const {
    if (isShown) std::cout << " done." << std::endl;
  }
  void done(long long count) const {
    if (isShown) std::cout << " done. [" << count << "]" << std::endl;
  }

 private:
  bool isShown;
};
