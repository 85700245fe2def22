// Progress of a run on standard error: on a terminal one line per stage with a bar and the
// percentage of the whole run, redrawn in place; otherwise one plain line per finished stage with
// its time.
#pragma once

#include <ostream>
#include <string>

class ProgressPrinter {
 public:
  enum class Style { None, Terminal, Plain };

  // stageCount is the number of stages the run expects, for the overall percentage.
  ProgressPrinter(std::ostream& stream, Style style, int stageCount);

  // fraction is 0 when a stage starts and 1 when it ends (values between redraw the bar).
  void update(const std::string& stage, double fraction);
  // Ends a line left open by a stage that did not finish.
  void close();
  // Erases a bar left open by a stage that did not finish, so that an error line stands alone.
  void abandon();

 private:
  void drawBar(const std::string& stage, double fraction, double seconds);

  std::ostream& out;
  Style style;
  int stages;
  int finished = 0;
  bool lineOpen = false;
  double stageStart = 0.0;
};

// Seconds on a steady clock, for stage times.
double steadySeconds();
