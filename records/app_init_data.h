// The init data the client gives a task at start-up (init_data.xml in the
// slot directory): who runs it, for which project, where things are, what it
// may use, the shared segment, and the time used by earlier runs. The runtime
// keeps one; the driver works on a deep copy.
#pragma once

#include <cstdio>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  // The raw XML of <project_preferences>, from malloc() and owned by the
  // record; null when there is none.
  char* project_preferences;
  int userid;
  int teamid;
  int hostid;
  char user_name[256];  // entities decoded
  char team_name[256];  // entities decoded
  char project_dir[256];
  char zorva_dir[256];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;  // 0 when not given
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;
  double rsc_disk_bound;
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;        // -1 when none
  int gpu_opencl_dev_index;  // -1 when none
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  double checkpoint_period;
  int shm_key;  // -1: map the mmap file instead
  double wu_cpu_time;

  APP_INIT_DATA();
  ~APP_INIT_DATA();
  // The copy gets its own project preferences.
  APP_INIT_DATA(const APP_INIT_DATA& other);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& other);

  // The empty state: numbers 0, texts empty, flags false, device numbers -1,
  // host and proxy cleared, preferences at their defaults. Sets
  // project_preferences to null WITHOUT freeing it: free it first.
  void clear();

 private:
  void copy_from(const APP_INIT_DATA& other);
};

// Parses init_data.xml from an open file into the record; 0, or
// ERR_XML_PARSE (the reason is printed on standard error). The record is
// unchanged when the file does not start with <app_init_data>; otherwise it
// is cleared first and keeps what was read before a failure.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);
