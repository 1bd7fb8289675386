// The line the client stand-in shows on a terminal while the task runs: a bar
// of the task's fraction done with its CPU time and state.
#pragma once

#include <string>

// For example "[##########          ]  50.0%  cpu 12.5 s  42 s  suspended".
// A negative fraction (nothing reported yet) shows an empty bar and "--.-%";
// fractions above 1 show a full bar. `width` is the bar's inside width.
std::string progress_line(double fraction, double cpu_seconds, double elapsed_seconds,
                          const std::string& state, int width = 30);
