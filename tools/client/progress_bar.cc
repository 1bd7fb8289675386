/*
 * Formats one text line with a bar, percentage, CPU and elapsed seconds, and an optional state; a
 * negative or non-finite fraction gives an empty bar and dashes.
 */
#include "tools/client/progress_bar.h"

#include <cmath>
#include <cstdio>

std::string progress_line(double fraction, double cpu_seconds, double elapsed_seconds,
                          const std::string& state, int width) {
  if (width < 1) width = 1;
  bool known = fraction >= 0 && std::isfinite(fraction);
  double f = known ? (fraction > 1 ? 1 : fraction) : 0;
  // The small addition offsets rounding in the product: 0.29 * 100 comes out just below 29 and
  // would otherwise fill 28 cells.
  int filled = static_cast<int>(f * width + 1e-9);
  std::string bar = "[" + std::string(filled, '#') + std::string(width - filled, ' ') + "]";
  char pct[16];
  if (known)
    snprintf(pct, sizeof pct, "%5.1f%%", f * 100);
  else
    snprintf(pct, sizeof pct, "--.-%%");
  char tail[96];
  snprintf(tail, sizeof tail, "  cpu %.1f s  %.0f s", std::isfinite(cpu_seconds) ? cpu_seconds : 0,
           elapsed_seconds);
  std::string line = bar + " " + pct + tail;
  if (!state.empty()) line += "  " + state;
  return line;
}
