// Time per call of the VBoxManage stand-in, which every end-to-end figure
// includes: a query that only reads the registry (the once-a-second state
// poll), one that writes it (a VM setting), and the version query, each run
// as VM control runs it (a child with its output read to the end).
//
// The stand-in is found through VBOXMANAGE_STANDIN, else beside this program's
// build tree (../tools/vboxmanage/VBoxManage), else on PATH.
#include <fcntl.h>
#include <ftw.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

// Handed to posix_spawnp in call, so the children see the variables that main sets and unsets
// before its first call.
extern char** environ;

namespace {

double now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The environment variable wins without a check that it names a program. For a benchmark at
// /build/bench/x the second candidate is /build/bench/../tools/vboxmanage/VBoxManage, taken only
// if executable. The bare name at the end has no slash, which leaves the PATH search to
// posix_spawnp.
std::string standin_path() {
  const char* env = getenv("VBOXMANAGE_STANDIN");
  if (env && *env) return env;
  char self[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    std::string beside = dir + "/../tools/vboxmanage/VBoxManage";
    if (access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "VBoxManage";
}

// Runs the stand-in once; false when it cannot be started or fails.
bool call(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"VBoxManage", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  // These pointers lead into the strings of argv, which must not change or go out of scope until
  // the spawn is done.
  for (auto& a : argv) argp.push_back(&a[0]);
  argp.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps the two original descriptors out of the child. The copies made by dup2 on
  // 1 and 2 lack the flag and stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading, or the read below would never see the end
  // of the output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  char buffer[4096];
  ssize_t n;
  // The output is thrown away but must be drained, since a child that fills the pipe would block.
  // An interrupted read is tried again; any other error ends the loop.
  while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno != EINTR) break;
  }
  close(fds[0]);
  int status = 0;
  // Reaping the child gives its exit status and also adds its CPU time to what children_cpu reads.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// RUSAGE_CHILDREN covers only children already waited for. As call waits before it returns, the
// difference of two readings holds the calls made in between.
double children_cpu() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Times count calls one after another and prints a single line. One failed call drops the whole
// figure. count must be at least 1, for the divisions and for the indexes into the sorted times.
void measure(const std::string& program, const char* label, const std::vector<std::string>& args,
             int count) {
  std::vector<double> times;
  double cpu_before = children_cpu();
  for (int i = 0; i < count; ++i) {
    double start = now();
    if (!call(program, args)) {
      fprintf(stderr, "%s: the call failed\n", label);
      return;
    }
    times.push_back(now() - start);
  }
  double cpu = (children_cpu() - cpu_before) / count;
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  // With 300 calls the median is times[150] and the 95th percentile times[285]; with one call both
  // are times[0].
  printf("%-34s %5d calls  mean %6.2f ms  median %6.2f ms  p95 %6.2f ms  cpu %5.2f ms\n", label,
         count, 1e3 * sum / count, 1e3 * times[times.size() / 2],
         1e3 * times[times.size() * 95 / 100], 1e3 * cpu);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? atoi(argv[1]) : 300;
  if (count < 1) count = 300;
  std::string program = standin_path();
  char dir_template[] = "/tmp/vboxmanage-bench-XXXXXX";
  if (!mkdtemp(dir_template)) {
    perror("mkdtemp");
    return 1;
  }
  std::string dir = dir_template;
  setenv("VBOX_USER_HOME", (dir + "/home").c_str(), 1);
  unsetenv("VBOX_STANDIN_SCENARIO");
  printf("VBoxManage stand-in: %s\n", program.c_str());

  // A registry like a busy host's: ten VMs, each with a disk.
  const std::string vm = "zorva_0123456789abcdef";
  // The first VM carries the name that the measurements below query and modify; the other nine
  // only fill the registry. The controller must exist before the disk is attached to it, and ||
  // stops at the first step that fails.
  for (int i = 0; i < 10; ++i) {
    std::string name = i == 0 ? vm : "zorva_other_" + std::to_string(i);
    std::string disk = dir + "/" + name + ".vdi";
    FILE* f = fopen(disk.c_str(), "w");
    if (f) fclose(f);
    if (!call(program, {"createvm", "--name", name, "--basefolder", dir, "--register"}) ||
        !call(program, {"storagectl", name, "--name", "Hard Disk Controller", "--add", "ide"}) ||
        !call(program, {"storageattach", name, "--storagectl", "Hard Disk Controller", "--port",
                        "0", "--device", "0", "--type", "hdd", "--medium", disk})) {
      fprintf(stderr, "cannot set up the VMs with %s\n", program.c_str());
      return 1;
    }
  }
  measure(program, "--version", {"--version"}, count);
  measure(program, "showvminfo --machinereadable", {"showvminfo", vm, "--machinereadable"}, count);
  measure(program, "modifyvm --cableconnected1", {"modifyvm", vm, "--cableconnected1", "on"},
          count);
  measure(program, "list hostinfo", {"list", "hostinfo"}, count);

  // Without captures the lambda converts to the plain function pointer that nftw takes.
  auto remove_entry = [](const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
  };
  // FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS keeps the
  // walk from following symbolic links.
  if (nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
    fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
