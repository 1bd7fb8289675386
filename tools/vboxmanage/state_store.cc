/*
 * Stores the VMs and media as line-based text in the user home and guards that text against
 * concurrent calls. A caller finds the home with find_home, takes a StateLock, calls
 * load_registry, changes the Registry in memory and calls save_registry before letting go of the
 * lock. Records are written by put and read back by split_line and read_vm_line, and the same VM
 * section serves both the registry and the settings files. Loading also compares each VM's
 * recorded process with /proc, so the state a caller sees can differ from the stored one.
 */
#include "tools/vboxmanage/state_store.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/vboxmanage/text_format.h"

namespace vboxstandin {

namespace {

// The parsers compare these with the first line as a whole, so changing either text makes existing
// files unreadable.
const char* const REGISTRY_HEADER = "vboxmanage-standin-registry 1";
const char* const SETTINGS_HEADER = "vboxmanage-standin-settings 1";

// A newline ends a record and a tab separates fields, so neither may appear raw inside a value.
// The backslash is doubled so that unescape can tell a real one from the start of an escape.
std::string escape(const std::string& value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool unescape(const std::string& value, std::string& out) {
  out.clear();
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    // Steps to the letter after the backslash; a backslash at the very end has none and makes the
    // value invalid.
    if (++i == value.size()) return false;
    switch (value[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Fields are known by position alone, so an empty one is still written and keeps its place. The
// key is not escaped and must hold no '=', tab or newline.
void put(std::string& out, const char* key, const std::vector<std::string>& fields) {
  out += key;
  out += '=';
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '\t';
    out += escape(fields[i]);
  }
  out += '\n';
}

// Six decimals are kept, so 1.23456789 reads back as 1.234568.
std::string num(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.6f", value);
  return text;
}

bool to_int(const std::string& text, long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll reports overflow through errno and does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  value = strtoll(text.c_str(), &end, 10);
  return errno == 0 && *end == '\0';
}

bool to_double(const std::string& text, double& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = strtod(text.c_str(), &end);
  return *end == '\0';
}

bool to_bool(const std::string& text, bool& value) {
  if (text != "0" && text != "1") return false;
  value = text == "1";
  return true;
}

// Sets one field of a VM from a key and its fields; false when not understood.
bool read_vm_line(Vm& vm, const std::string& key, const std::vector<std::string>& f) {
  // List keys such as natpf or snapshot append in file order, single keys overwrite. A key that is
  // absent leaves the default from Vm, which is how a section without a state line reads as
  // "poweroff".
  long long n = 0;
  auto one = [&](std::string& target) {
    if (f.size() != 1) return false;
    target = f[0];
    return true;
  };
  if (key == "uuid") return one(vm.uuid);
  if (key == "name") return one(vm.name);
  if (key == "ostype") return one(vm.os_type);
  if (key == "settingsfile") return one(vm.settings_file);
  if (key == "description") return one(vm.description);
  if (key == "currentsnapshot") return one(vm.current_snapshot);
  if (key == "state") return one(vm.state);
  if (key == "natpf") {
    if (f.size() != 1) return false;
    vm.port_forwards.push_back(f[0]);
    return true;
  }
  if (key == "setting") {
    if (f.size() != 2) return false;
    vm.settings.emplace_back(f[0], f[1]);
    return true;
  }
  if (key == "controller") {
    StorageController c;
    // Count and order of the fields must match what format_vm writes. The checks come before
    // push_back, so a bad line adds no partial controller.
    if (f.size() != 5 || !to_int(f[3], n) || !to_bool(f[4], c.host_io_cache)) return false;
    c.name = f[0];
    c.bus = f[1];
    c.model = f[2];
    c.port_count = static_cast<int>(n);
    vm.controllers.push_back(c);
    return true;
  }
  if (key == "attachment") {
    Attachment a;
    long long device = 0;
    // An empty drive has an empty path, which still counts as the fifth field.
    if (f.size() != 5 || !to_int(f[1], n) || !to_int(f[2], device)) return false;
    a.controller = f[0];
    a.port = static_cast<int>(n);
    a.device = static_cast<int>(device);
    a.type = f[3];
    a.path = f[4];
    vm.attachments.push_back(a);
    return true;
  }
  if (key == "bandwidth") {
    if (f.size() != 3) return false;
    vm.bandwidth_groups.push_back({f[0], f[1], f[2]});
    return true;
  }
  if (key == "sharedfolder") {
    SharedFolder s;
    if (f.size() != 4 || !to_bool(f[2], s.readonly) || !to_bool(f[3], s.automount)) return false;
    s.name = f[0];
    s.host_path = f[1];
    vm.shared_folders.push_back(s);
    return true;
  }
  if (key == "snapshot") {
    Snapshot s;
    if (f.size() != 7 || !to_double(f[4], s.taken_at) || !to_bool(f[5], s.online) ||
        !to_double(f[6], s.guest_seconds))
      return false;
    s.uuid = f[0];
    s.name = f[1];
    s.parent = f[2];
    s.description = f[3];
    vm.snapshots.push_back(s);
    return true;
  }
  if (key == "statesince") return f.size() == 1 && to_double(f[0], vm.state_since);
  if (key == "savedseconds") return f.size() == 1 && to_double(f[0], vm.saved_seconds);
  if (key == "pid") {
    if (f.size() != 1 || !to_int(f[0], n)) return false;
    vm.pid = static_cast<pid_t>(n);
    return true;
  }
  if (key == "pidstart") return f.size() == 1 && to_int(f[0], vm.pid_start);
  if (key == "cpucap") {
    if (f.size() != 1 || !to_int(f[0], n)) return false;
    vm.cpu_cap = static_cast<int>(n);
    return true;
  }
  return false;
}

// Splits "key=f1\tf2..." into key and unescaped fields.
bool split_line(const std::string& line, std::string& key, std::vector<std::string>& fields) {
  // Splitting at the first '=' lets field values contain '=' unescaped.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = line.substr(0, eq);
  fields.clear();
  size_t start = eq + 1;
  while (true) {
    size_t tab = line.find('\t', start);
    std::string field;
    // Each piece is cut out before it is unescaped; the other way round, a tab restored from an
    // escape would be taken for a separator. "key=" gives one empty field, not none.
    if (!unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start),
                  field))
      return false;
    fields.push_back(field);
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return true;
}

// A final newline adds no empty line, but empty lines in between are kept: "a", newline, newline,
// "b" gives three entries. The index therefore still maps to the line number used in error
// messages.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// load_registry turns a VM in one of these states into "aborted" when its recorded process is not
// alive. A state listed here must therefore be saved together with a valid pid and pid_start.
bool state_has_process(const std::string& state) {
  return state == "running" || state == "paused" || state == "stopping" ||
         state == "gurumeditation" || state == "livesnapshotting" ||
         state == "deletingsnapshotlive" || state == "deletingsnapshotlivepaused" ||
         state == "saving" || state == "starting";
}

// "/vms/a/a.vbox" gives "/vms/a"; a bare "a.vbox" gives ".", so that log_path stays relative to
// the current directory.
std::string Vm::folder() const {
  size_t slash = settings_file.rfind('/');
  return slash == std::string::npos ? std::string(".") : settings_file.substr(0, slash);
}

std::string Vm::log_path() const { return folder() + "/Logs/VBox.log"; }

// The pointer leads into settings and is invalid once that vector grows; null means the key is not
// set.
const std::string* Vm::setting(const std::string& key) const {
  for (const auto& kv : settings)
    if (kv.first == key) return &kv.second;
  return nullptr;
}

// Replaces an existing entry, so a key keeps its place in the written order. config_changed is
// left alone: the caller has to set it for save_registry to rewrite the settings file.
void Vm::set_setting(const std::string& key, const std::string& value) {
  for (auto& kv : settings) {
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  }
  settings.emplace_back(key, value);
}

// All UUIDs are tried before any name, so a snapshot named like another one's UUID can't hide it.
// Among equal names the first in the list wins.
Snapshot* Vm::find_snapshot(const std::string& name_or_uuid) {
  for (auto& s : snapshots)
    if (s.uuid == name_or_uuid) return &s;
  for (auto& s : snapshots)
    if (s.name == name_or_uuid) return &s;
  return nullptr;
}

static std::string bare_uuid(const std::string& id) {
  // A UUID has 36 characters, so 38 with braces at both ends is the braced form, and substr(1, 36)
  // takes what lies between.
  if (id.size() == 38 && id.front() == '{' && id.back() == '}') return lower(id.substr(1, 36));
  return lower(id);
}

Vm* Registry::find_vm(const std::string& name_or_uuid) {
  std::string id = bare_uuid(name_or_uuid);
  for (auto& vm : vms)
    if (vm.uuid == id) return &vm;
  // Names are compared with the argument as given, because bare_uuid changes its case. The
  // returned pointer is invalid once vms grows or shrinks.
  for (auto& vm : vms)
    if (vm.name == name_or_uuid) return &vm;
  return nullptr;
}

Medium* Registry::find_medium(const std::string& path_or_uuid, const std::string& type) {
  std::string id = bare_uuid(path_or_uuid);
  // The path has to be equal character for character; nothing here resolves links or relative
  // paths. An empty type accepts each kind of medium.
  for (auto& m : media)
    if ((type.empty() || m.type == type) && (m.path == path_or_uuid || m.uuid == id)) return &m;
  return nullptr;
}

std::vector<const Vm*> Registry::vms_using(const std::string& path) {
  std::vector<const Vm*> users;
  for (const auto& vm : vms) {
    for (const auto& a : vm.attachments) {
      if (a.path == path) {
        users.push_back(&vm);
        // Stops at the first hit, so a VM with the medium on two ports is listed once.
        break;
      }
    }
  }
  return users;
}

// A rule without an entry has fired 0 times; add_hit creates the entry on the first hit. The
// counts are stored with the registry, so they carry over from one call to the next.
int Registry::hits(int rule) const {
  for (const auto& h : rule_hits)
    if (h.first == rule) return h.second;
  return 0;
}

void Registry::add_hit(int rule) {
  for (auto& h : rule_hits) {
    if (h.first == rule) {
      ++h.second;
      return;
    }
  }
  rule_hits.emplace_back(rule, 1);
}

std::string medium_type_of(const std::string& attachment_type) {
  if (attachment_type == "dvddrive") return "dvd";
  if (attachment_type == "fdd") return "floppy";
  return "disk";
}

// The key names, field counts and field order here are what read_vm_line expects, so both must
// change together. The registry passes true for with_run_state, settings files pass false.
std::string format_vm(const Vm& vm, bool with_run_state) {
  std::string out = "[vm]\n";
  put(out, "uuid", {vm.uuid});
  put(out, "name", {vm.name});
  put(out, "ostype", {vm.os_type});
  put(out, "settingsfile", {vm.settings_file});
  put(out, "description", {vm.description});
  for (const auto& kv : vm.settings) put(out, "setting", {kv.first, kv.second});
  for (const auto& rule : vm.port_forwards) put(out, "natpf", {rule});
  for (const auto& c : vm.controllers)
    put(out, "controller",
        {c.name, c.bus, c.model, std::to_string(c.port_count), c.host_io_cache ? "1" : "0"});
  for (const auto& a : vm.attachments)
    put(out, "attachment",
        {a.controller, std::to_string(a.port), std::to_string(a.device), a.type, a.path});
  for (const auto& b : vm.bandwidth_groups) put(out, "bandwidth", {b.name, b.type, b.limit});
  for (const auto& s : vm.shared_folders)
    put(out, "sharedfolder",
        {s.name, s.host_path, s.readonly ? "1" : "0", s.automount ? "1" : "0"});
  for (const auto& s : vm.snapshots)
    put(out, "snapshot",
        {s.uuid, s.name, s.parent, s.description, num(s.taken_at), s.online ? "1" : "0",
         num(s.guest_seconds)});
  put(out, "currentsnapshot", {vm.current_snapshot});
  if (with_run_state) {
    put(out, "state", {vm.state});
    put(out, "statesince", {num(vm.state_since)});
    put(out, "pid", {std::to_string(vm.pid)});
    put(out, "pidstart", {std::to_string(vm.pid_start)});
    put(out, "savedseconds", {num(vm.saved_seconds)});
    put(out, "cpucap", {std::to_string(vm.cpu_cap)});
  } else if (vm.state == "saved") {
    // A saved state is the one run state that goes into a settings file, along with its guest
    // time. Any other state is left out and reads back as "poweroff".
    put(out, "state", {vm.state});
    put(out, "savedseconds", {num(vm.saved_seconds)});
  }
  return out;
}

std::string format_registry(const Registry& registry) {
  std::string out = std::string(REGISTRY_HEADER) + "\n";
  for (const auto& vm : registry.vms) out += format_vm(vm, true);
  for (const auto& m : registry.media) {
    out += "[medium]\n";
    put(out, "uuid", {m.uuid});
    put(out, "type", {m.type});
    put(out, "path", {m.path});
  }
  if (!registry.rule_hits.empty()) {
    out += "[hits]\n";
    for (const auto& h : registry.rule_hits)
      put(out, "rule", {std::to_string(h.first), std::to_string(h.second)});
  }
  return out;
}

bool parse_registry(const std::string& text, Registry& registry, std::string& error) {
  registry = Registry();
  std::vector<std::string> lines = lines_of(text);
  if (lines.empty() || lines[0] != REGISTRY_HEADER) {
    error = "not a stand-in registry";
    return false;
  }
  // A key line before the first section header matches no branch below and is refused.
  enum { NONE, VM, MEDIUM, HITS } section = NONE;
  std::string key;
  std::vector<std::string> fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    bool ok = true;
    if (line == "[vm]") {
      section = VM;
      registry.vms.emplace_back();
    } else if (line == "[medium]") {
      section = MEDIUM;
      registry.media.emplace_back();
    } else if (line == "[hits]") {
      section = HITS;
    } else if (!split_line(line, key, fields)) {
      ok = false;
    } else if (section == VM) {
      // back() is valid because section becomes VM just after a VM has been added.
      ok = read_vm_line(registry.vms.back(), key, fields);
    } else if (section == MEDIUM && fields.size() == 1) {
      Medium& m = registry.media.back();
      if (key == "uuid")
        m.uuid = fields[0];
      else if (key == "type")
        m.type = fields[0];
      else if (key == "path")
        m.path = fields[0];
      else
        ok = false;
    } else if (section == HITS && key == "rule" && fields.size() == 2) {
      long long rule = 0, count = 0;
      ok = to_int(fields[0], rule) && to_int(fields[1], count);
      if (ok) registry.rule_hits.emplace_back(static_cast<int>(rule), static_cast<int>(count));
    } else {
      ok = false;
    }
    if (!ok) {
      error = "line " + std::to_string(i + 1) + " not understood: " + line;
      return false;
    }
  }
  return true;
}

std::string settings_file_text(const Vm& vm) {
  return std::string(SETTINGS_HEADER) + "\n" + format_vm(vm, false);
}

bool parse_settings_file(const std::string& text, Vm& vm, std::string& error) {
  std::vector<std::string> lines = lines_of(text);
  if (lines.size() < 2 || lines[0] != SETTINGS_HEADER || lines[1] != "[vm]") {
    error = "not a settings file of this VirtualBox";
    return false;
  }
  // Reset after the header check, so a file of another kind leaves the caller's vm as it was. A
  // failure further down leaves it partly filled.
  vm = Vm();
  std::string key;
  std::vector<std::string> fields;
  for (size_t i = 2; i < lines.size(); ++i) {
    // A second "[vm]" line has no '=' and fails in split_line, which holds the file to one VM.
    if (!split_line(lines[i], key, fields) || !read_vm_line(vm, key, fields)) {
      error = "line " + std::to_string(i + 1) + " not understood: " + lines[i];
      return false;
    }
  }
  if (vm.uuid.empty() || vm.name.empty()) {
    error = "settings file without UUID or name";
    return false;
  }
  return true;
}

bool find_home(Home& home, std::string& error) {
  const char* user_home = getenv("VBOX_USER_HOME");
  const char* home_dir = getenv("HOME");
  // An empty variable counts as unset, so the choice falls through to HOME.
  if (user_home && *user_home) {
    home.dir = user_home;
  } else if (home_dir && *home_dir) {
    home.dir = std::string(home_dir) + "/.VirtualBox";
  } else {
    error = "Neither VBOX_USER_HOME nor HOME is set";
    return false;
  }
  while (home.dir.size() > 1 && home.dir.back() == '/') home.dir.pop_back();
  // Create the directory and its missing parents, as VirtualBox does.
  for (size_t pos = 1; pos <= home.dir.size(); ++pos) {
    // For "/home/u/.VirtualBox" this tries "/home", "/home/u" and then the full path. The loop
    // begins at 1 so that the leading slash does not produce an empty part.
    if (pos == home.dir.size() || home.dir[pos] == '/') {
      std::string part = home.dir.substr(0, pos);
      // EEXIST is the usual answer for the parents and, after the first call, for the directory
      // itself.
      if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        error =
            "Cannot create the VirtualBox home directory '" + home.dir + "': " + strerror(errno);
        return false;
      }
    }
  }
  return true;
}

StateLock::~StateLock() { release(); }

// Drops a lock already held before trying again, so another process can get in between. fd_ is set
// on success alone, which lets held() and release() rely on it.
bool StateLock::acquire(const Home& home, double timeout_seconds) {
  release();
  // The lock needs its own file: saving renames a new file over the registry, so two callers
  // locking the registry itself could hold locks on different files. O_CLOEXEC keeps the
  // descriptor out of programs started meanwhile, where a copy could keep the lock alive after
  // this process ends.
  int fd = open(home.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // flock has no timeout, so it is tried without blocking, with a pause of 2 ms between tries. At
  // least one try is made even with a timeout of 0.
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      close(fd);
      return false;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s is 2 - 0.8 =
    // 1.2 s. The monotonic clock keeps the wait independent of changes to the system time.
    double waited = static_cast<double>(now.tv_sec - start.tv_sec) +
                    static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (waited > timeout_seconds) {
      close(fd);
      return false;
    }
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  fd_ = fd;
  return true;
}

// Does nothing when no lock is held, so an explicit call followed by the destructor is fine.
void StateLock::release() {
  if (fd_ >= 0) {
    flock(fd_, LOCK_UN);
    close(fd_);
    fd_ = -1;
  }
}

bool read_whole_file(const std::string& path, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[65536];
  while (true) {
    // Reads until the end instead of asking for the size, since files in /proc, which
    // process_start_time reads, report a size of 0.
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      // 0 is the end of the file, a negative result an error; in the second case text holds what
      // was read so far.
      return n == 0;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
}

bool write_file_atomic(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename works within one file system. The pid
  // keeps two processes from writing to the same temporary file.
  std::string temp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    // write may take less than it was given, so the loop goes on from done.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      unlink(temp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // an incomplete file.
  bool ok = fsync(fd) == 0;
  // close stands on the left of && so that it runs even when fsync has failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool load_registry(const Home& home, Registry& registry, std::string& error) {
  std::string text;
  if (!read_whole_file(home.state_file(), text)) {
    // errno still comes from the failed open. A missing file is the normal first call, while other
    // errors must not pass for an empty registry, which the next save would write over the real
    // one.
    if (errno == ENOENT) {
      registry = Registry();
      return true;
    }
    error = "Cannot read " + home.state_file() + ": " + strerror(errno);
    return false;
  }
  if (!parse_registry(text, registry, error)) {
    error = home.state_file() + ": " + error;
    return false;
  }
  // VBoxSVC notices a VM process that died without a proper power-off.
  for (auto& vm : registry.vms) {
    if (state_has_process(vm.state) && !vm_process_alive(vm.pid, vm.pid_start)) {
      // Logged before the assignments below, because the message needs the old pid and state. The
      // change to "aborted" stays in memory until the caller saves the registry.
      service_log(home, "Machine '" + vm.name + "': VM process " + std::to_string(vm.pid) +
                            " has terminated unexpectedly; state " + vm.state + " -> aborted");
      vm.state = "aborted";
      vm.state_since = static_cast<double>(time(nullptr));
      vm.pid = 0;
      vm.pid_start = 0;
    }
  }
  return true;
}

bool save_registry(const Home& home, Registry& registry, std::string& error) {
  // The registry goes first, so when a settings file then fails to write, the registry on disk
  // already has the new content.
  if (!write_file_atomic(home.state_file(), format_registry(registry))) {
    error = "Cannot write " + home.state_file() + ": " + strerror(errno);
    return false;
  }
  for (auto& vm : registry.vms) {
    if (!vm.config_changed) continue;
    vm.config_changed = false;
    if (!write_file_atomic(vm.settings_file, settings_file_text(vm))) {
      error = "Cannot write the settings file '" + vm.settings_file + "': " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Logging is best effort: a failure to open or write is dropped and the caller's command goes on.
void service_log(const Home& home, const std::string& message) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  localtime_r(&now.tv_sec, &parts);
  char stamp[64];
  // Nanoseconds divided by 1000 are microseconds, padded to six digits: 5042000 ns prints as
  // .005042.
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
           now.tv_nsec / 1000);
  std::string line = std::string(stamp) + " VBoxSVC: " + message + "\n";
  int fd = open(home.service_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The line is built in full and written with one call in append mode, so each process adds at
  // the current end of the file instead of writing over another's line.
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  close(fd);
}

long long process_start_time(pid_t pid) {
  if (pid <= 0) return -1;
  std::string text;
  if (!read_whole_file("/proc/" + std::to_string(pid) + "/stat", text)) return -1;
  // The command name stands in parentheses and may itself contain blanks or ')', so fields can be
  // counted reliably just from the last ')'.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= text.size()) return -1;
  // After ") " come the state (field 3) and then fields 4 onwards; the start time is field 22.
  const char* p = text.c_str() + close_paren + 2;
  char state = *p;
  // A zombie still has its stat entry although the program has ended, so it counts as gone.
  if (state == 'Z' || state == 'X' || state == 'x') return -1;
  int field = 3;
  // p starts on field 3 and each blank leads to the next, so after 19 blanks it stands on the
  // first digit of field 22. A shorter line ends the loop early and is refused below.
  while (*p && field < 22) {
    if (*p == ' ') ++field;
    ++p;
  }
  if (field != 22) return -1;
  return strtoll(p, nullptr, 10);
}

bool vm_process_alive(pid_t pid, long long start_time) {
  long long start = process_start_time(pid);
  // The system reuses pids, so the start time must match too. The test for start >= 0 matters when
  // the recorded time is -1: it would otherwise equal the -1 returned for a missing process.
  return start >= 0 && start == start_time;
}

}  // namespace vboxstandin
