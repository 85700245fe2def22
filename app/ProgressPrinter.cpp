// Stage lines and the terminal bar.
#include "app/ProgressPrinter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// Shows run progress from a series of update calls, as a redrawn bar or as one line per finished
// stage. Each stage should report 0 first, which starts its clock, and 1 once at its end, which
// counts it as finished. After a failure, close keeps the open bar and abandon erases it.
constexpr int kBarWidth = 30;
constexpr int kNameWidth = 16;

std::string padded(const std::string& name) {
  return name.size() >= kNameWidth ? name : name + std::string(kNameWidth - name.size(), ' ');
}

}  // namespace

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// At least one stage, since drawBar divides by the count.
ProgressPrinter::ProgressPrinter(std::ostream& stream, Style printStyle, int stageCount)
    : out(stream), style(printStyle), stages(std::max(stageCount, 1)) {}

// The bar and percentage show the whole run: the stages finished, plus the share of this one.
void ProgressPrinter::drawBar(const std::string& stage, double fraction, double seconds) {
  // With 2 of 5 stages finished and this one half done, this is 0.5: 15 marks and 50%. The cap
  // keeps the count of dots below from going negative when more stages run than expected.
  const double overall = std::min(1.0, (finished + fraction) / stages);
  const int filled = static_cast<int>(overall * kBarWidth + 0.5);
  char head[32];
  std::snprintf(head, sizeof head, "[%2d/%d] ", std::min(finished + 1, stages), stages);
  char figures[64];
  std::snprintf(figures, sizeof figures, "] %3d%%  %8.2f s", static_cast<int>(overall * 100.0 + 0.5), seconds);
  out << '\r' << head << padded(stage) << " [" << std::string(filled, '#') << std::string(kBarWidth - filled, '.')
      << figures;
}

void ProgressPrinter::update(const std::string& stage, double fraction) {
  if (style == Style::None) return;
  const double now = steadySeconds();
  if (fraction <= 0.0) stageStart = now;
  const double seconds = now - stageStart;
  if (style == Style::Terminal) {
    drawBar(stage, std::clamp(fraction, 0.0, 1.0), seconds);
    // Remembers that the cursor is still on the bar's line, for close and abandon.
    lineOpen = fraction < 1.0;
    if (!lineOpen) out << '\n';
    out.flush();
  } else if (fraction >= 1.0) {
    char figures[32];
    std::snprintf(figures, sizeof figures, "%.2f s", seconds);
    out << "quarvel-mesh: " << padded(stage) << figures << '\n';
    out.flush();
  }
  // Counted only after drawing, because drawBar adds this stage's share itself.
  if (fraction >= 1.0) ++finished;
}

void ProgressPrinter::close() {
  if (lineOpen) out << '\n';
  lineOpen = false;
  out.flush();
}

void ProgressPrinter::abandon() {
  // Carriage return and "erase to the end of the line".
  if (lineOpen) out << "\r\033[K";
  lineOpen = false;
  out.flush();
}
