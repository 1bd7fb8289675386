#include "driver/driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hypervisor/hypervisor_control.h"
#include "records/app_init_data.h"

namespace {

struct ScanCase {
  const char* what;
  std::vector<const char*> args;  // after the program name
  double trickle_period;
  double nthreads;
  int vm_image_index;
  bool register_only;
  std::vector<std::string> notes;  // what the log says about the arguments
};

const char kUnknown[] = "NOTE: command line: unknown argument '";
const char kIgnored[] = "' is ignored (the client may pass options of its own)";

const ScanCase kScanCases[] = {
    {"no arguments", {}, 0, 0, 0, false, {}},
    {"every option",
     {"--trickle", "3600", "--nthreads", "2.5", "--vmimage", "3", "--register_only"},
     3600,
     2.5,
     3,
     true,
     {}},
    {"value option last has no value",
     {"--trickle"},
     0,
     0,
     0,
     false,
     {"WARNING: command line: --trickle has no value and is ignored"}},
    {"non-number value reads as 0",
     {"--nthreads", "many"},
     0,
     0,
     0,
     false,
     {"WARNING: command line: --nthreads wants a number, not 'many'; read as 0"}},
    {"a number with a tail reads as its number",
     {"--trickle", "15s", "--vmimage", "2.5"},
     15,
     0,
     2,
     false,
     {"WARNING: command line: --trickle wants a number, not '15s'; read as 15",
      "WARNING: command line: --vmimage wants a whole number, not '2.5'; read as 2"}},
    {"unknown arguments are ignored",
     {"--verbose", "--vmimage", "2", "extra"},
     0,
     0,
     2,
     false,
     {std::string(kUnknown) + "--verbose" + kIgnored, std::string(kUnknown) + "extra" + kIgnored}},
    // The value of --trickle is the text "--vmimage", which the same pass then
    // also takes as the --vmimage option.
    {"value compared with later options",
     {"--trickle", "--vmimage", "4"},
     0,
     0,
     4,
     false,
     {"WARNING: command line: --trickle wants a number, not '--vmimage'; read as 0"}},
    // "--trickle" as the value of --vmimage comes too late in the pass to be
    // taken as an option; the "5" after it is then an unknown argument.
    {"value that names an earlier option is only a value",
     {"--vmimage", "--trickle", "5"},
     0,
     0,
     0,
     false,
     {"WARNING: command line: --vmimage wants a whole number, not '--trickle'; read as 0",
      std::string(kUnknown) + "5" + kIgnored}},
};

// The notes never change what is read: the scan with and without them agrees.
TEST(CommandLine, ScansOptionsAsTheClientPassesThemAndSaysWhatItIgnores) {
  for (const ScanCase& c : kScanCases) {
    SCOPED_TRACE(c.what);
    std::vector<const char*> argv{"vmtender"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    for (bool with_notes : {false, true}) {
      DRIVER_STATE state;
      bool register_only = false;
      std::vector<std::string> notes;
      scan_command_line(static_cast<int>(argv.size()), argv.data(), state, register_only,
                        with_notes ? &notes : nullptr);
      EXPECT_EQ(state.trickle_period, c.trickle_period);
      EXPECT_EQ(state.nthreads, c.nthreads);
      EXPECT_EQ(state.vm_image_index, c.vm_image_index);
      EXPECT_EQ(register_only, c.register_only);
      if (with_notes) {
        EXPECT_EQ(notes, c.notes);
      }
    }
  }
}

TEST(Names, VmBaseNameIsStablePerResultAndDistinctBetweenResults) {
  std::string a = vm_base_name_for("task_1_0");
  EXPECT_EQ(a.size(), 6u + 16u);
  EXPECT_EQ(a.rfind("zorva_", 0), 0u);
  EXPECT_EQ(a, vm_base_name_for("task_1_0"));
  EXPECT_NE(a, vm_base_name_for("task_2_0"));
  // The first 16 digits of the MD5 digest of "abc".
  EXPECT_EQ(vm_base_name_for("abc"), "zorva_900150983cd24fb0");
}

// A standalone run is an administrator's try of a job on a disk image of
// their own: its clean-up keeps the image. A task's image is the slot's copy.
TEST(Names, OnlyAStandaloneRunKeepsItsDiskImage) {
  APP_INIT_DATA aid;
  snprintf(aid.result_name, sizeof aid.result_name, "%s", "Theory_1");
  aid.slot = 3;
  VM_JOB standalone;
  standalone.enable_floppyio = true;
  derive_vm_names(standalone, DRIVER_STATE(), aid, true);
  EXPECT_EQ(standalone.vm_base_name, "zorva_standalone");
  EXPECT_EQ(standalone.floppy_image_file, "vm_floppy.img");
  EXPECT_TRUE(standalone.keep_disk_image);
  VM_JOB task;
  task.enable_floppyio = true;
  derive_vm_names(task, DRIVER_STATE(), aid, false);
  EXPECT_EQ(task.floppy_image_file, "vm_floppy_3.img");
  EXPECT_FALSE(task.keep_disk_image);
}

TEST(Names, CpuCountFromGrantedCpusAndThreads) {
  // The last five lie beyond int or are not numbers: held in range, never
  // converted with undefined behaviour.
  struct {
    double ncpus, nthreads;
    const char* expected;
  } cases[] = {{1, 0, "1"},
               {4, 0, "4"},
               {1, 2.5, "3"},
               {8, 2.5, "3"},
               {8, 1, "1"},
               {0, 0, "1"},
               {1.5, 0, "2"},
               {3e9, 0, "2147483647"},
               {1, INFINITY, "2147483647"},
               {4, -5, "1"},
               {NAN, NAN, "1"},
               {4, NAN, "4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vm_cpu_count_for(c.ncpus, c.nthreads), c.expected)
        << "ncpus " << c.ncpus << ", nthreads " << c.nthreads;
  }
}

TEST(Names, CheckpointOffsetStaysWithinTenMinutes) {
  EXPECT_EQ(checkpoint_offset_from(0), 0);
  EXPECT_EQ(checkpoint_offset_from(1), 100000 % 600);
  EXPECT_EQ(checkpoint_offset_from(0.5), 50000 % 600);
  EXPECT_EQ(checkpoint_offset_from(0.00125), 125);
}

// The offset of the log's local time stamps from UTC, for zones east and
// west of it, on whole and half hours and on 45 minutes.
TEST(TimeZoneLine, NamesTheOffsetFromUtcAndTheZone) {
  struct Case {
    long seconds_east;
    const char* text;
  } cases[] = {{0, "UTC+00:00"},     {3600, "UTC+01:00"},   {-12600, "UTC-03:30"},
               {20700, "UTC+05:45"}, {-43200, "UTC-12:00"}, {50400, "UTC+14:00"}};
  for (const Case& c : cases) EXPECT_EQ(utc_offset_text(c.seconds_east), c.text) << c.seconds_east;

  const char* old = getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "XST-5:45", 1);
  tzset();
  EXPECT_EQ(time_zone_line(1700000000), "Time stamps are local time, UTC+05:45 (XST).");
  // Summer time: the offset of the moment given, not of the standard zone.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(time_zone_line(1700000000), "Time stamps are local time, UTC+01:00 (CET).");
  EXPECT_EQ(time_zone_line(1690000000), "Time stamps are local time, UTC+02:00 (CEST).");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
