// The stand-in's registry of VMs and media, kept across calls in the
// VirtualBox user home (VBOX_USER_HOME, else $HOME/.VirtualBox): the model,
// its text form, and the lock and atomic write that make concurrent calls
// from several tasks safe. Every command handler and the VM process use it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vboxstandin {

struct StorageController {
  std::string name;
  std::string bus;    // ide, sata, scsi, sas, floppy, usb, pcie
  std::string model;  // PIIX4, IntelAhci, I82078 ...
  int port_count = 2;
  bool host_io_cache = true;
};

struct Attachment {
  std::string controller;
  int port = 0;
  int device = 0;
  std::string type;  // hdd, dvddrive, fdd
  std::string path;  // medium file; empty for an empty drive
};

struct BandwidthGroup {
  std::string name;
  std::string type;  // network, disk
  std::string limit;
};

struct SharedFolder {
  std::string name;
  std::string host_path;
  bool readonly = false;
  bool automount = false;
};

struct Snapshot {
  std::string uuid;
  std::string name;
  std::string parent;  // uuid; empty for the first
  std::string description;
  double taken_at = 0;
  bool online = false;       // taken of a running VM: restoring it gives a saved state
  double guest_seconds = 0;  // the guest's run time at the snapshot
};

// VM states a process backs: the VM process must be alive in these.
bool state_has_process(const std::string& state);

struct Vm {
  // configuration (also written to the settings file)
  std::string uuid;
  std::string name;
  std::string os_type;
  std::string settings_file;  // <basefolder>/<name>/<name>.vbox
  std::string description;
  std::vector<std::pair<std::string, std::string>> settings;  // modifyvm options, without "--"
  std::vector<std::string> port_forwards;                     // natpf1 rules
  std::vector<StorageController> controllers;
  std::vector<Attachment> attachments;
  std::vector<BandwidthGroup> bandwidth_groups;
  std::vector<SharedFolder> shared_folders;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;  // uuid
  // run state
  std::string state = "poweroff";
  double state_since = 0;
  pid_t pid = 0;
  long long pid_start = 0;   // start time of the VM process (/proc stat field 22)
  double saved_seconds = 0;  // guest run time held by a saved state
  int cpu_cap = 100;
  // not stored: the settings file is rewritten when the configuration changed
  bool config_changed = false;

  std::string folder() const;    // directory of the settings file
  std::string log_path() const;  // <folder>/Logs/VBox.log
  const std::string* setting(const std::string& key) const;
  void set_setting(const std::string& key, const std::string& value);
  Snapshot* find_snapshot(const std::string& name_or_uuid);
};

struct Medium {
  std::string uuid;
  std::string type;  // disk, dvd, floppy
  std::string path;
};

struct Registry {
  std::vector<Vm> vms;
  std::vector<Medium> media;
  std::vector<std::pair<int, int>> rule_hits;  // scenario rule number, times it fired

  Vm* find_vm(const std::string& name_or_uuid);
  Medium* find_medium(const std::string& path_or_uuid, const std::string& type = "");
  // "name (UUID: uuid)" of every VM that has the medium attached, joined by ", ".
  std::vector<const Vm*> vms_using(const std::string& path);
  int hits(int rule) const;
  void add_hit(int rule);
};

// The medium type class of an attachment type: hdd -> disk, dvddrive -> dvd, fdd -> floppy.
std::string medium_type_of(const std::string& attachment_type);

// ---- text form ----
// One VM section / the whole registry as text, and back. Parsing is strict:
// false (with a reason) on any line it does not understand.
std::string format_vm(const Vm& vm, bool with_run_state);
std::string format_registry(const Registry& registry);
bool parse_registry(const std::string& text, Registry& registry, std::string& error);
// A settings file holds one VM section.
std::string settings_file_text(const Vm& vm);
bool parse_settings_file(const std::string& text, Vm& vm, std::string& error);

// ---- files in the user home ----
struct Home {
  std::string dir;  // the VirtualBox user home, created when missing
  std::string state_file() const { return dir + "/standin-state.txt"; }
  std::string lock_file() const { return dir + "/standin-state.lock"; }
  std::string calls_log() const { return dir + "/calls.log"; }
  std::string service_log() const { return dir + "/VBoxSVC.log"; }
  std::string run_file(const std::string& uuid) const { return dir + "/standin-run-" + uuid; }
};
// VBOX_USER_HOME, else $HOME/.VirtualBox; false with a reason when neither is set
// or the directory cannot be created.
bool find_home(Home& home, std::string& error);

// Holds the registry's exclusive lock while it lives.
class StateLock {
 public:
  StateLock() = default;
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  // Waits up to timeout seconds for the lock.
  bool acquire(const Home& home, double timeout_seconds);
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// Reads the registry (an absent file is an empty registry) and marks VMs whose
// process has gone as aborted. Call with the lock held.
bool load_registry(const Home& home, Registry& registry, std::string& error);
// Writes the registry to a temporary file, flushes it, renames it over the
// old one, and rewrites the settings files of changed VMs. Call with the lock held.
bool save_registry(const Home& home, Registry& registry, std::string& error);
// Writes text to path through path.tmp-<pid>, fsync and rename.
bool write_file_atomic(const std::string& path, const std::string& text);
bool read_whole_file(const std::string& path, std::string& text);

// Appends one line to the service log VBoxSVC.log.
void service_log(const Home& home, const std::string& message);

// ---- processes ----
// Start time of a live (not zombie) process, or -1.
long long process_start_time(pid_t pid);
bool vm_process_alive(pid_t pid, long long start_time);

}  // namespace vboxstandin
