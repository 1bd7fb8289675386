// Parse time of init_data.xml: the test fixture, and a 1 MiB file whose bulk
// is project preferences. Run by hand; prints the figures.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/process_utils.h"
#include "records/app_init_data.h"

#ifndef VMTENDER_TEST_DATA
// This fallback is relative, so it resolves against the working directory. It has to be a string
// literal, because main joins it to "/init_data.xml" by literal concatenation.
#define VMTENDER_TEST_DATA "tests/data"
#endif

namespace {

// The return code of the read is dropped; main takes an empty text as the sign that the fixture
// could not be read.
std::string read_all(const char* path) {
  std::string text;
  read_file_string(path, text);
  return text;
}

bool write_all(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may reach the disk only here.
  return fclose(f) == 0 && ok;
}

// The fixture with its project preferences grown to make the file 1 MiB.
std::string large_file(const std::string& fixture) {
  const std::string open = "<project_preferences>\n";
  size_t at = fixture.find(open);
  if (at == std::string::npos) return "";
  at += open.size();
  std::string filler;
  const size_t target = (1u << 20) - fixture.size();
  // Each line is 81 bytes while i has at most six digits. With a fixture of 4096 bytes the target
  // is 1044480, which takes 12895 lines or 1044495 bytes.
  for (int i = 0; filler.size() < target; ++i) {
    char line[128];
    snprintf(line, sizeof(line),
             "<app_setting id=\"%06d\">value %06d of the project's own options</app_setting>\n", i,
             i);
    filler += line;
  }
  // Cuts the overshoot and leaves one byte for the newline, so the total is exactly 1048576 bytes.
  // The last line may therefore end anywhere in its text.
  filler.resize(target - 1);
  filler += '\n';
  return fixture.substr(0, at) + filler + fixture.substr(at);
}

// Mean and best milliseconds of `runs` parses of the file at path.
bool time_parse(const std::string& path, int runs, double& mean_ms, double& best_ms) {
  // One record serves all the runs, so its construction is not in the figures, while opening and
  // closing the file are.
  APP_INIT_DATA aid;
  double total = 0;
  best_ms = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return false;
    int rc = parse_init_data_file(f, aid);
    fclose(f);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
      // mean_ms is not set on a failed run, so callers may use the figures only after a true
      // result.
      fprintf(stderr, "parse of %s failed: %d\n", path.c_str(), rc);
      return false;
    }
    total += ms;
    if (ms < best_ms) best_ms = ms;
  }
  mean_ms = total / runs;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fixture_path = argc > 1 ? argv[1] : VMTENDER_TEST_DATA "/init_data.xml";
  std::string fixture = read_all(fixture_path);
  if (fixture.empty()) {
    fprintf(stderr, "cannot read %s (give the fixture's path as the argument)\n", fixture_path);
    return 1;
  }
  char dir_template[] = "/tmp/init_data_bench_XXXXXX";
  if (!mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  const std::string small = dir + "/init_data.xml";
  const std::string large = dir + "/init_data_1mib.xml";
  std::string big = large_file(fixture);
  int status = 0;
  double mean = 0;
  double best = 0;
  if (!write_all(small, fixture) || !write_all(large, big)) {
    status = 1;
  } else {
    if (time_parse(small, 2000, mean, best)) {
      printf("fixture (%zu bytes): mean %.3f ms, best %.3f ms over 2000 parses\n", fixture.size(),
             mean, best);
    } else {
      status = 1;
    }
    if (time_parse(large, 20, mean, best)) {
      printf(
          "1 MiB file (%zu bytes, %zu of project preferences): mean %.2f ms, best %.2f ms over 20 "
          "parses\n",
          big.size(), big.size() - fixture.size(), mean, best);
    } else {
      status = 1;
    }
  }
  // Both files must go before rmdir, which removes only an empty directory. This also runs after a
  // failed write or parse.
  unlink(small.c_str());
  unlink(large.c_str());
  rmdir(dir.c_str());
  return status;
}
