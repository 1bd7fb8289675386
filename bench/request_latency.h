// The client's requests (suspend, resume, quit, abort) sent to tasks at
// several phases of vmtender's second, and the time from each request to its
// effect, for the benchmarks that run vmtender under the client stand-in.
// The client records when it sent each request; the benchmark says when its
// effect came (a hypervisor call, an event, a process gone).
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/process_sample.h"

// The requests a task gets: suspend, resume, then its ending (quit or abort),
// each offset seconds into a second of the task's life, first at first_at.
// Spread over tasks, the offsets cover the runtime's once-a-second reading of
// the client's channel.
inline std::vector<std::string> request_steps(double first_at, double offset, const char* ending) {
  std::vector<std::string> steps;
  const char* requests[] = {"suspend", "resume", ending};
  for (int k = 0; k < 3; ++k) {
    steps.insert(steps.end(), {"--at", std::to_string(first_at + 2 * k + offset), requests[k]});
  }
  return steps;
}

// The offset into the second of the task'th of n request tasks: spread evenly.
inline double request_offset(int task, int n) { return (task + 0.5) / n; }

// A JSON number after "key": in the first record line that holds marker.
inline double record_number(const std::string& record, const std::string& marker,
                            const char* key) {
  size_t at = record.find(marker);
  if (at == std::string::npos) return -1;
  size_t line = record.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  size_t field = record.find(std::string("\"") + key + "\":", line);
  return field == std::string::npos ? -1 : atof(record.c_str() + field + strlen(key) + 3);
}

// The wall clock at which the client sent each request of its record, in order.
inline std::vector<double> requests_sent(const std::string& record) {
  const double start = record_number(record, "\"event\":\"start\"", "time");
  std::vector<double> times;
  const std::string marker = "\"channel\":\"control_request\"";
  for (size_t at = record.find(marker); at != std::string::npos;
       at = record.find(marker, at + 1)) {
    size_t line = record.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    size_t field = record.find("\"t\":", line);
    if (field != std::string::npos) times.push_back(start + atof(record.c_str() + field + 4));
  }
  return times;
}

// Request to effect of one kind of request, seconds.
struct LATENCY {
  std::vector<double> delays;
  void add(double sent, double effect) {
    if (sent > 0 && effect > 0) delays.push_back(effect - sent);
  }
  double median() const {
    if (delays.empty()) return -1;
    std::vector<double> v = delays;
    std::sort(v.begin(), v.end());
    return (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
  }
  double worst() const {
    return delays.empty() ? -1 : *std::max_element(delays.begin(), delays.end());
  }
};

// The four kinds, in the order request_steps sends them (the ending last).
struct REQUEST_LATENCIES {
  LATENCY suspend, resume, quit, abort;
};
