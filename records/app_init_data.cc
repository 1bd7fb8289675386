/*
 * Keeps the start-up record of an application as a value that can be copied, and fills it from an
 * XML file. The fields are plain numbers, fixed-size texts and nested records, except
 * project_preferences, a heap string that each object owns alone; construction, copying, clearing
 * and parsing all have to respect that. parse_init_data_file resets the record, then goes through
 * the tags, handles the nested elements itself and leaves the simple ones to read_field. A new
 * field needs a line in copy_from, in clear and, if the file carries it, in read_field.
 */
#include "records/app_init_data.h"

#include <cstdlib>
#include <cstring>

#include "lib/error_codes.h"
#include "lib/xml_lines.h"
#include "lib/xml_scanner.h"
#include "records/field_readers.h"

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { clear(); }

// free, not delete: the string comes from strdup or copy_element_lines, so whatever is stored in
// this field must be heap memory that free can release, or null.
APP_INIT_DATA::~APP_INIT_DATA() { free(project_preferences); }

// The pointer must be null before copy_from runs, because copy_from frees the old value, which in
// a new object would be an arbitrary address.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
  copy_from(other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
  // Self-assignment has nothing to do, and memcpy must not be given the same array as source and
  // target.
  if (this != &other) copy_from(other);
  return *this;
}

template <size_t N>
static void copy_text(char (&dst)[N], const char (&src)[N]) {
  // Both arrays are taken by reference with one N, so fields of different sizes do not compile.
  // The whole array is copied, including the bytes after the terminating NUL.
  memcpy(dst, src, N);
}

// Every field of other; project_preferences becomes a copy of its own (and
// the previous one is freed).
void APP_INIT_DATA::copy_from(const APP_INIT_DATA& other) {
  // Duplicated before the old string is freed, and null stays null. A shared pointer would be
  // freed twice, once by each destructor.
  char* prefs = other.project_preferences ? strdup(other.project_preferences) : nullptr;
  free(project_preferences);
  project_preferences = prefs;

  major_version = other.major_version;
  minor_version = other.minor_version;
  release = other.release;
  app_version = other.app_version;
  copy_text(app_name, other.app_name);
  copy_text(symstore, other.symstore);
  copy_text(acct_mgr_url, other.acct_mgr_url);
  userid = other.userid;
  teamid = other.teamid;
  hostid = other.hostid;
  copy_text(user_name, other.user_name);
  copy_text(team_name, other.team_name);
  copy_text(project_dir, other.project_dir);
  copy_text(zorva_dir, other.zorva_dir);
  copy_text(wu_name, other.wu_name);
  copy_text(result_name, other.result_name);
  copy_text(authenticator, other.authenticator);
  slot = other.slot;
  client_pid = other.client_pid;
  user_total_credit = other.user_total_credit;
  user_expavg_credit = other.user_expavg_credit;
  host_total_credit = other.host_total_credit;
  host_expavg_credit = other.host_expavg_credit;
  resource_share_fraction = other.resource_share_fraction;
  host_info = other.host_info;
  proxy_info = other.proxy_info;
  global_preferences = other.global_preferences;
  starting_elapsed_time = other.starting_elapsed_time;
  using_sandbox = other.using_sandbox;
  vm_extensions_disabled = other.vm_extensions_disabled;
  rsc_fpops_est = other.rsc_fpops_est;
  rsc_fpops_bound = other.rsc_fpops_bound;
  rsc_memory_bound = other.rsc_memory_bound;
  rsc_disk_bound = other.rsc_disk_bound;
  computation_deadline = other.computation_deadline;
  fraction_done_start = other.fraction_done_start;
  fraction_done_end = other.fraction_done_end;
  copy_text(gpu_type, other.gpu_type);
  gpu_device_num = other.gpu_device_num;
  gpu_opencl_dev_index = other.gpu_opencl_dev_index;
  gpu_usage = other.gpu_usage;
  ncpus = other.ncpus;
  vbox_window = other.vbox_window;
  checkpoint_period = other.checkpoint_period;
  shm_key = other.shm_key;
  wu_cpu_time = other.wu_cpu_time;
}

// Sets the empty state for the constructor and for the parser. Texts become empty through their
// first byte alone; the rest of each array keeps its old content.
void APP_INIT_DATA::clear() {
  major_version = 0;
  minor_version = 0;
  release = 0;
  app_version = 0;
  app_name[0] = '\0';
  symstore[0] = '\0';
  acct_mgr_url[0] = '\0';
  // The pointer is dropped, not freed: a caller whose record may hold a string has to free it
  // first, as parse_init_data_file does. The constructor has none yet.
  project_preferences = nullptr;
  userid = 0;
  teamid = 0;
  hostid = 0;
  user_name[0] = '\0';
  team_name[0] = '\0';
  project_dir[0] = '\0';
  zorva_dir[0] = '\0';
  wu_name[0] = '\0';
  result_name[0] = '\0';
  authenticator[0] = '\0';
  slot = 0;
  client_pid = 0;
  user_total_credit = 0;
  user_expavg_credit = 0;
  host_total_credit = 0;
  host_expavg_credit = 0;
  resource_share_fraction = 0;
  host_info.clear();
  proxy_info.clear();
  global_preferences.defaults();
  starting_elapsed_time = 0;
  using_sandbox = false;
  vm_extensions_disabled = false;
  rsc_fpops_est = 0;
  rsc_fpops_bound = 0;
  rsc_memory_bound = 0;
  rsc_disk_bound = 0;
  computation_deadline = 0;
  fraction_done_start = 0;
  fraction_done_end = 0;
  gpu_type[0] = '\0';
  // -1 and not 0, so that a device number missing from the file can be told from device 0; the
  // same holds for the OpenCL index.
  gpu_device_num = -1;
  gpu_opencl_dev_index = -1;
  gpu_usage = 0;
  ncpus = 0;
  vbox_window = false;
  checkpoint_period = 0;
  shm_key = 0;
  wu_cpu_time = 0;
}

// The scalar and text elements of the record, in the order they are tried.
static bool read_field(XML_SCANNER& xs, APP_INIT_DATA& a) {
  // The chain stops at the first reader that accepts the current tag. For a slot element the
  // readers before it decline, the slot reader stores the number and the later ones are not asked.
  // False means that no reader wanted the tag, and the caller then skips the element.
  return xs.element_int("major_version", a.major_version) ||
         xs.element_int("minor_version", a.minor_version) || xs.element_int("release", a.release) ||
         xs.element_int("app_version", a.app_version) ||
         read_text_field(xs, "app_name", a.app_name) ||
         read_text_field(xs, "symstore", a.symstore) ||
         read_text_field(xs, "acct_mgr_url", a.acct_mgr_url) ||
         xs.element_int("userid", a.userid) || xs.element_int("teamid", a.teamid) ||
         xs.element_int("hostid", a.hostid) ||
         // The text reader has decoded the entities already; decoding the
         // result again would turn a literal "&amp;lt;" into "<".
         read_text_field(xs, "user_name", a.user_name) ||
         read_text_field(xs, "team_name", a.team_name) ||
         read_text_field(xs, "project_dir", a.project_dir) ||
         read_text_field(xs, "zorva_dir", a.zorva_dir) ||
         read_text_field(xs, "authenticator", a.authenticator) ||
         read_text_field(xs, "wu_name", a.wu_name) ||
         read_text_field(xs, "result_name", a.result_name) ||
         xs.element_int("shm_key", a.shm_key) || xs.element_int("slot", a.slot) ||
         xs.element_int("client_pid", a.client_pid) ||
         read_finite_double(xs, "user_total_credit", a.user_total_credit) ||
         read_finite_double(xs, "user_expavg_credit", a.user_expavg_credit) ||
         read_finite_double(xs, "host_total_credit", a.host_total_credit) ||
         read_finite_double(xs, "host_expavg_credit", a.host_expavg_credit) ||
         read_finite_double(xs, "resource_share_fraction", a.resource_share_fraction) ||
         read_finite_double(xs, "rsc_fpops_est", a.rsc_fpops_est) ||
         read_finite_double(xs, "rsc_fpops_bound", a.rsc_fpops_bound) ||
         read_finite_double(xs, "rsc_memory_bound", a.rsc_memory_bound) ||
         read_finite_double(xs, "rsc_disk_bound", a.rsc_disk_bound) ||
         read_finite_double(xs, "computation_deadline", a.computation_deadline) ||
         read_finite_double(xs, "wu_cpu_time", a.wu_cpu_time) ||
         read_finite_double(xs, "starting_elapsed_time", a.starting_elapsed_time) ||
         xs.element_bool("using_sandbox", a.using_sandbox) ||
         xs.element_bool("vm_extensions_disabled", a.vm_extensions_disabled) ||
         read_finite_double(xs, "checkpoint_period", a.checkpoint_period) ||
         read_text_field(xs, "gpu_type", a.gpu_type) ||
         xs.element_int("gpu_device_num", a.gpu_device_num) ||
         xs.element_int("gpu_opencl_dev_index", a.gpu_opencl_dev_index) ||
         read_finite_double(xs, "gpu_usage", a.gpu_usage) ||
         read_finite_double(xs, "ncpus", a.ncpus) ||
         read_finite_double(xs, "fraction_done_start", a.fraction_done_start) ||
         read_finite_double(xs, "fraction_done_end", a.fraction_done_end) ||
         xs.element_bool("vbox_window", a.vbox_window);
}

// Returns 0 only when the closing tag is reached. After a later error aid holds the fields read so
// far, so the caller should not use it as a complete record.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
  MIO_STREAM stream;
  stream.use_file(f);
  XML_SCANNER xs(&stream);
  // Checked before aid is touched: without the start tag the caller's record stays as it was.
  if (!xs.read_start_tag("app_init_data")) {
    fprintf(stderr, "no start tag in app init data\n");
    return ERR_XML_PARSE;
  }
  // This must come before clear(), which overwrites the pointer and would lose the string.
  free(aid.project_preferences);
  aid.clear();
  aid.fraction_done_start = 0;
  // Unlike clear(), which sets both ends to 0, the parser starts from the full range 0 to 1, so a
  // file without these elements describes a task that covers all of the progress.
  aid.fraction_done_end = 1;

  while (!xs.next_tag()) {
    // Stray text between elements is reported but does not end the parse.
    if (!xs.is_tag) {
      fprintf(stderr, "unexpected text in init_data.xml: %s\n", xs.tag_buf);
      continue;
    }
    if (xs.tag_is("/app_init_data")) return 0;
    if (xs.tag_is("project_preferences")) {
      char* prefs = nullptr;
      // Reads the element's lines straight from f instead of through xs, since the preferences are
      // kept as text and not interpreted here. This relies on xs and f standing at the same place
      // in the file.
      int retval = copy_element_lines(f, "project_preferences", prefs);
      if (retval) return retval;
      // If the element occurs twice, the earlier string is released and the last one stays.
      free(aid.project_preferences);
      aid.project_preferences = prefs;
      continue;
    }
    if (xs.tag_is("global_preferences")) {
      bool found_venue = false;
      int retval = aid.global_preferences.parse(xs, "", found_venue);
      // An error in the preferences ends the whole parse.
      if (retval) return retval;
      continue;
    }
    if (xs.tag_is("host_info")) {
      // Cleared first, so that a repeated element replaces the earlier one instead of mixing with
      // it; proxy_info below is treated the same way.
      aid.host_info.clear();
      aid.host_info.parse(xs);
      continue;
    }
    if (xs.tag_is("proxy_info")) {
      aid.proxy_info.clear();
      aid.proxy_info.parse(xs);
      continue;
    }
    // Tried after the nested elements, which need parsers of their own.
    if (read_field(xs, aid)) continue;
    // An element that nobody knows is passed over, so a file with additional elements can still be
    // read.
    xs.skip_element(xs.tag_buf, false, "parse_init_data_file");
  }
  // Reached when the input ends before the closing tag, as with a file cut short; that is an error
  // even if every field was read.
  fprintf(stderr, "parse_init_data_file: no end tag\n");
  return ERR_XML_PARSE;
}
