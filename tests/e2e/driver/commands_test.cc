// The program's own commands, run as people run them: --help and --version,
// a start by hand outside a slot, --check-job on good and broken job files,
// --doctor against the VBoxManage stand-in's host settings; and the same job
// problems found at the start of a real run.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/e2e/driver/task_run.h"
#include "tests/support/temp_dir.h"

// POSIX leaves it to the program to declare this variable; run() copies the test's own environment
// from it.
extern char** environ;

namespace {

// What one run of the program left behind. The status stays -1 when the program could not be
// started or was ended by a signal, so it cannot be taken for a real exit status, which is 0 to
// 255.
struct Ran {
  int status = -1;
  std::string out;                // standard output
  std::string err;                // standard error
  std::vector<std::string> left;  // what the working directory holds afterwards

  bool says(const std::string& text) const { return out.find(text) != std::string::npos; }
  std::string dump() const { return "stdout:\n" + out + "\nstderr:\n" + err; }
};

// Names come in the order readdir gives them, which is not sorted, so a caller that expects more
// than one must sort first. Hidden files are listed too. A directory that cannot be opened gives
// the same empty list as an empty one.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    closedir(d);
  }
  return names;
}

// A file that cannot be opened reads as an empty string, with no error of its own.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where a command runs: its working directory, a home, a VirtualBox home and
// a stand-in scenario of its own; PATH holds the VBoxManage stand-in, or
// nothing at all.
class CommandRun {
 public:
  std::string dir() const { return root_.file("work"); }
  std::string vbox_home() const { return root_.file("vbox"); }
  // Writes a file under the working directory, making its folder.
  std::string write(const std::string& name, const std::string& text) const {
    size_t slash = name.rfind('/');
    // Makes one level of folder only. The result is ignored because the folder may be there from
    // an earlier write, as when two files go into "slot/".
    if (slash != std::string::npos) mkdir((dir() + "/" + name.substr(0, slash)).c_str(), 0755);
    return root_.write("work/" + name, text);
  }

  // Starts the program in the working directory, waits for it to end and collects its exit status,
  // both output streams and the names of the files then present. Files from earlier runs and
  // writes stay in place, so a test can change the job file and run again in the same object.
  Ran run(const std::vector<std::string>& args, bool with_vboxmanage = true,
          bool terminal_input = false, const std::string& scenario = "") {
    // Written anew for each run, so no scenario carries over from the one before. The temporary
    // stream closes at the end of this statement, which puts the text on disk before the program
    // starts.
    std::ofstream(root_.file("scenario.txt")) << scenario;
    std::vector<std::string> env;
    // Copies the inherited environment without the four variables set below; otherwise each could
    // appear twice and the program might read the inherited one. The names include the equals sign
    // and must match at the start, so PATH= drops the search path but keeps an entry such as
    // MANPATH=.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool ours = false;
      for (const char* name : {"PATH=", "HOME=", "VBOX_USER_HOME=", "VBOX_STANDIN_SCENARIO="}) {
        ours = ours || entry.rfind(name, 0) == 0;
      }
      if (!ours) env.push_back(entry);
    }
    env.push_back(std::string("PATH=") + (with_vboxmanage ? VBOXMANAGE_DIR : root_.file("empty")));
    env.push_back("HOME=" + root_.file("home"));
    env.push_back("VBOX_USER_HOME=" + vbox_home());
    env.push_back("VBOX_STANDIN_SCENARIO=" + root_.file("scenario.txt"));

    // The pointer arrays below point into these strings, so neither argv nor env may be changed
    // once argp and envp are filled. Both arrays end with a null pointer, as posix_spawn requires.
    std::vector<std::string> argv = {VMTENDER_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int input = -1;
    // Gives the program a pseudo-terminal as standard input, so that it sees a terminal there even
    // when the tests run without one. O_NOCTTY keeps it from becoming the controlling terminal of
    // the test process. Standard output and standard error go to files in either case.
    if (terminal_input) {
      int master = posix_openpt(O_RDWR | O_NOCTTY);
      if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
        input = open(ptsname(master), O_RDWR | O_NOCTTY);
      }
      // The master side has to stay open until the program has ended; closing it earlier would
      // hang up the terminal the program reads from.
      terminal_master_ = master;
    } else {
      input = open("/dev/null", O_RDONLY);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_addopen(&actions, 1, root_.file("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, root_.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    Ran ran;
    char cwd[4096];
    pid_t pid = -1;
    // The child inherits the working directory, so the test process moves there for the spawn and
    // back afterwards, also when the spawn fails. The directory belongs to the whole process, so
    // two runs must not overlap in different threads.
    if (getcwd(cwd, sizeof cwd) && chdir(dir().c_str()) == 0) {
      // posix_spawn returns an error number and may leave pid undefined on failure; -1 makes the
      // wait below skip it. It does no PATH search, so the program is found even when PATH names
      // the empty folder.
      if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
      if (chdir(cwd) != 0) perror("chdir back");
    }
    posix_spawn_file_actions_destroy(&actions);
    // The child holds its own copy of the descriptor by now.
    if (input >= 0) close(input);
    int status = 0;
    // Only a normal exit sets the status.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
      ran.status = WEXITSTATUS(status);
    }
    if (terminal_master_ >= 0) close(terminal_master_);
    terminal_master_ = -1;
    // Read after the wait, when the program has written all its output. Both files lie beside the
    // working directory, not in it, so they do not show up in the list of what is left.
    ran.out = read_all(root_.file("out"));
    ran.err = read_all(root_.file("err"));
    ran.left = entries(dir());
    return ran;
  }

  // The folders must exist before the first write or run. Nothing is ever put into "empty", so a
  // PATH that names it finds no VBoxManage.
  CommandRun() {
    for (const char* d : {"work", "vbox", "home", "empty"}) mkdir(root_.file(d).c_str(), 0755);
  }

 private:
  TempDir root_;
  int terminal_master_ = -1;
};

// A typed empty list, so that EXPECT_EQ can compare it with a directory listing and print the
// names that should not be there.
const std::vector<std::string> kNothing;

// A disk image as far as the check looks: VirtualBox's signature at byte 64.
const std::string kDiskImage = std::string(64, '<') + "\x7f\x10\xda\xbe" + std::string(444, '\0');

TEST(Commands, HelpAndVersionPrintAndLeaveNothing) {
  CommandRun where;
  for (bool terminal : {false, true}) {
    Ran help = where.run({"--help"}, true, terminal);
    EXPECT_EQ(0, help.status) << help.dump();
    for (const char* part :
         {"Usage:", "--check-job [FILE]", "--doctor", "--trickle S", "--register_only",
          "vbox_job.xml(5)", "in a VM, under VirtualBox or under QEMU",
          "  VirtualBox                VBoxManage;",
          "  QEMU                      qemu-system-x86_64 (QEMU 6.0 or later) and\n"
          "                            qemu-img;"}) {
      EXPECT_TRUE(help.says(part)) << part << "\n" << help.dump();
    }
    Ran version = where.run({"--version"}, true, terminal);
    EXPECT_EQ(0, version.status) << version.dump();
    EXPECT_TRUE(version.says("vmtender 7.5.26099\n")) << version.dump();
    EXPECT_TRUE(version.says("except 4.2.6, 4.2.18 and 4.3.0")) << version.dump();
    EXPECT_TRUE(version.says("\nQEMU: 6.0 or later")) << version.dump();
    for (const Ran* r : {&help, &version}) {
      EXPECT_EQ("", r->err);
      EXPECT_EQ(kNothing, r->left) << "the runtime never started";
    }
  }
}

// By hand at a terminal, in a directory without init data or job file: a
// word on the terminal, no wait, no file. Options of a run change nothing.
TEST(Commands, ByHandOutsideASlotSaysSoAndLeavesNothing) {
  CommandRun where;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--trickle", "5"}}) {
    // The third argument makes standard input a terminal, which this case depends on. VBoxManage
    // is on PATH, so its absence cannot be the reason for the refusal.
    Ran r = where.run(args, true, true);
    EXPECT_EQ(2, r.status) << r.dump();
    EXPECT_NE(std::string::npos, r.err.find("this directory is no task slot")) << r.dump();
    EXPECT_NE(std::string::npos, r.err.find("vmtender --check-job FILE")) << r.dump();
    EXPECT_EQ(kNothing, r.left);
  }
}

// A mistyped command in a folder that holds a job and its disk image, with no
// client's init data: from a terminal or from a script, it runs no job, writes
// nothing and leaves the image. -h, -V and --check-job=FILE are commands.
TEST(Commands, WithoutAClientAMistypedCommandRunsNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // else on stderr
    std::string says;
  } cases[] = {
      {{"--checkjob"},
       2,
       false,
       "vmtender: unknown option '--checkjob' (did you mean --check-job?).\n"
       "No client started this run (there is no init_data.xml here), so nothing was run.\n"},
      {{"--trickle", "5", "--bogus"}, 2, false, "unknown option '--bogus'."},
      {{"--trickle", "--doctor"},
       2,
       false,
       "'--doctor' is a command of its own and is taken as the first argument only"},
      {{"-h"}, 0, true, "Usage:"},
      {{"-V"}, 0, true, "vmtender 7.5.26099\n"},
      {{"--check-job=vbox_job.xml"}, 0, true, "The job is usable: 0 errors, 0 warnings."},
  };
  CommandRun where;
  where.write("vbox_job.xml",
              "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
              "<job_duration>2</job_duration>\n</vbox_job>\n");
  where.write("vm_image.vdi", kDiskImage);
  for (bool terminal : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args[0] + (terminal ? " at a terminal" : " from a script"));
      Ran r = where.run(c.args, true, terminal);
      EXPECT_EQ(c.status, r.status) << r.dump();
      EXPECT_NE(std::string::npos, (c.on_stdout ? r.out : r.err).find(c.says)) << r.dump();
      std::vector<std::string> left = r.left;
      std::sort(left.begin(), left.end());
      EXPECT_EQ((std::vector<std::string>{"vbox_job.xml", "vm_image.vdi"}), left);
      EXPECT_EQ(kDiskImage, read_all(where.dir() + "/vm_image.vdi"));
      EXPECT_EQ(kNothing, entries(where.vbox_home())) << "VBoxManage was never run";
    }
  }
}

// Under a client the options it passes are its own business: an unknown one
// is logged and the task goes on (here to the job file's error).
TEST(Commands, UnderAClientAnUnknownOptionIsLoggedAndIgnored) {
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  slot.write("vbox_job.xml", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n");
  TaskSetup setup;
  setup.args = {"--bogus", "--trickle", "abc"};
  TaskResult r = slot.run(setup);
  EXPECT_EQ(144, r.status) << r.dump();
  for (const char* line : {"NOTE: command line: unknown argument '--bogus' is ignored",
                           "WARNING: command line: --trickle wants a number, not 'abc'; read as 0",
                           "can't parse job file: -112"}) {
    EXPECT_TRUE(r.logged(line)) << line << "\n" << r.log;
  }
}

// Leaves out the disk controller and the checkpoint interval on purpose for the test: those are
// the settings expected with the "(default)" mark, while memory_size_mb is expected without it.
const char kGoodJob[] =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <job_duration>3600</job_duration>\n"
    "  <enable_floppyio/>\n"
    "</vbox_job>\n";

// A sound job: every setting, the defaults marked, and VM control's own
// creation commands for the slot; neither VirtualBox nor the slot is touched.
TEST(Commands, CheckJobShowsSettingsAndCreationCommandsAndTouchesNothing) {
  CommandRun where;
  where.write("vbox_job.xml", kGoodJob);
  where.write("vm_image.vdi", kDiskImage);
  Ran r = where.run({"--check-job", "--nthreads", "2"});
  EXPECT_EQ(0, r.status) << r.dump();
  const std::string slot = where.dir();
  for (const std::string& part : {
           "Job file: " + slot + "/vbox_job.xml\n",
           std::string("  memory_size_mb               256\n"),
           std::string("  vm_disk_controller_type      ide  (default)\n"),
           std::string("  minimum_checkpoint_interval  600  (default)\n"),
           std::string("  enable_floppyio              yes\n"),
           "  VBoxManage -q createvm --name \"zorva_<task>\" --basefolder \"" + slot +
               "\" --ostype \"Linux26\" --register\n",
           std::string("  VBoxManage -q modifyvm \"zorva_<task>\" --cpus 2\n"),
           std::string("  VBoxManage -q modifyvm \"zorva_<task>\" --memory 256\n"),
           "  VBoxManage -q storageattach \"zorva_<task>\" --storagectl \"Hard Disk Controller\" "
           "--port 0 --device 0 --type hdd --setuuid \"\" --medium \"" +
               slot + "/vm_image.vdi\"\n",
           "--medium \"" + slot + "/vm_floppy_0.img\"\n",
           std::string("The job is usable: 0 errors, 0 warnings. The manual page vbox_job.xml(5)"),
       }) {
    EXPECT_TRUE(r.says(part)) << part << "\n" << r.dump();
  }
  EXPECT_EQ("", r.err);
  std::vector<std::string> left = r.left;
  std::sort(left.begin(), left.end());
  EXPECT_EQ((std::vector<std::string>{"vbox_job.xml", "vm_image.vdi"}), left);
  EXPECT_EQ(kNothing, entries(where.vbox_home())) << "VBoxManage was never run";
}

// A job for QEMU: the choice, and the command line QEMU control's start runs
// in place of VirtualBox's commands; what QEMU cannot do is an error.
TEST(Commands, CheckJobUnderQemuShowsItsCommandLineAndWhatItCannotDo) {
  CommandRun where;
  where.write("vbox_job.xml",
              "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>256</memory_size_mb>\n"
              "<enable_floppyio/>\n</vbox_job>\n");
  where.write("vm_image.vdi", kDiskImage);
  Ran r = where.run({"--check-job", "--nthreads", "2"});
  EXPECT_EQ(0, r.status) << r.dump();
  const std::string slot = where.dir();
  for (const std::string& part : {
           std::string("  hypervisor                   qemu\n"),
           std::string("Hypervisor: QEMU\n"),
           "copies the disk image into " + slot + "/zorva_<task>/disk.qcow2 with qemu-img",
           std::string(" -m 256 -smp 2 "),
           " -drive 'file=" + slot +
               "/zorva_<task>/disk.qcow2,format=qcow2,if=none,id=disk0,node-name=disk0-qcow2' ",
           " -drive file=" + slot + "/vm_floppy_0.img,format=raw,if=floppy,readonly=on ",
           // QEMU binds its monitor in the VM folder, where it starts.
           std::string(" -qmp unix:qmp.sock,server=on,wait=off "),
           std::string("The job is usable: 0 errors, 0 warnings."),
       }) {
    EXPECT_TRUE(r.says(part)) << part << "\n" << r.dump();
  }
  EXPECT_FALSE(r.says("VBoxManage")) << r.dump();
  EXPECT_EQ("", r.err);
  EXPECT_EQ(kNothing, entries(where.vbox_home()));

  where.write("vbox_job.xml",
              "<vbox_job>\n<hypervisor>qemu</hypervisor>\n<memory_size_mb>256</memory_size_mb>\n"
              "<enable_isocontextualization/>\n</vbox_job>\n");
  where.write("vm_isocontext.iso", "iso");
  r = where.run({"--check-job"});
  EXPECT_EQ(1, r.status) << r.dump();
  EXPECT_TRUE(r.says("creation first makes no disk")) << r.dump();
  EXPECT_TRUE(
      r.says(slot + "/vbox_job.xml:4: error: <enable_isocontextualization>: an ISO image without "
             "<enable_cache_disk> leaves QEMU no writable disk"))
      << r.dump();
}

// Under any, the check says what a run on this host would choose, from the
// host checks of a VirtualBox task: VirtualBox where they pass, else QEMU,
// else that no hypervisor of this host can run the job.
TEST(Commands, CheckJobUnderAnySaysWhatThisHostChooses) {
  struct Case {
    const char* what;
    bool vboxmanage;
    std::string scenario;
    std::string says;
  } cases[] = {
      {"VirtualBox usable", true, "", "On this host a run chooses: VirtualBox (VirtualBox 7."},
      {"a refused release", true, "[host]\nversion = 4.3.0r91076\n",
       "On this host a run chooses: neither: VirtualBox is not usable (VirtualBox 4.3.0r91076 "
       "is a release that breaks VM jobs) and QEMU is not there (qemu-system-x86_64 and "
       "qemu-img must be on PATH), so no hypervisor of this host can run the job.\n"},
      {"no VBoxManage", false, "",
       "On this host a run chooses: neither: VirtualBox is not usable (VBoxManage is not on "
       "PATH)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRun where;
    where.write("vbox_job.xml", "<vbox_job>\n<hypervisor>any</hypervisor>\n"
                                "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n");
    where.write("vm_image.vdi", kDiskImage);
    Ran r = where.run({"--check-job"}, c.vboxmanage, false, c.scenario);
    EXPECT_EQ(0, r.status) << r.dump();
    EXPECT_TRUE(r.says(c.says)) << r.dump();
  }
}

// A link file names the job as in a slot: the check reads it from the link
// file's folder, wherever it is run.
TEST(Commands, CheckJobFollowsALinkFileFromItsSlot) {
  CommandRun where;
  where.write("project/job.xml", kGoodJob);
  where.write("slot/vbox_job.xml", "<soft_link>../project/job.xml</soft_link>\n");
  where.write("slot/vm_image.vdi", kDiskImage);
  Ran r = where.run({"--check-job", where.dir() + "/slot/vbox_job.xml"});
  EXPECT_EQ(0, r.status) << r.dump();
  EXPECT_TRUE(r.says("Job file: " + where.dir() + "/slot/../project/job.xml\n")) << r.dump();
  EXPECT_TRUE(r.says("--basefolder \"" + where.dir() + "/slot\"")) << r.dump();
}

// The broken job files an administrator meets, each with the message
// --check-job must give, as compilers print theirs (FILE:LINE: error: ...,
// the file's full path), and its exit status; --strict counts warnings as
// errors.
TEST(Commands, CheckJobNamesEveryProblemWithItsLine) {
  const std::string memory = "<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>\n";
  struct Case {
    const char* what;
    std::string job;  // "": no job file
    bool disk;        // vm_image.vdi is in the slot
    std::vector<std::string> options;
    int status;
    std::string message;  // after the job file's path
  } cases[] = {
      {"misspelt element",
       "<vbox_job>\n" + memory + "<job_duratoin>3600</job_duratoin>\n</vbox_job>\n", true, {}, 0,
       ":3: warning: unknown tag <job_duratoin> is ignored (did you mean <job_duration>?)\n"},
      {"a warning under --strict",
       "<vbox_job>\n" + memory + "<job_duratoin>3600</job_duratoin>\n</vbox_job>\n", true,
       {"--strict"}, 1,
       ":3: warning: unknown tag <job_duratoin> is ignored (did you mean <job_duration>?)\n"},
      {"bad value", "<vbox_job>\n" + memory + "<job_duration>1h</job_duration>\n</vbox_job>\n",
       true, {}, 1, ":3: error: bad value in <job_duration>: '1h' is not a number of seconds\n"},
      {"bad flag", "<vbox_job>\n" + memory + "<enable_network>yes</enable_network>\n</vbox_job>\n",
       true, {}, 1, ":3: error: bad value in <enable_network>"},
      {"no memory size", "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n", true, {}, 1,
       ": error: no <memory_size_mb>: creating the VM needs the guest's memory in MB\n"},
      {"negative duration",
       "<vbox_job>\n" + memory + "<job_duration>-60</job_duration>\n</vbox_job>\n", true, {}, 1,
       ":3: error: <job_duration> -60 is negative"},
      {"negative ports",
       "<vbox_job>\n" + memory + "<enable_network/>\n" +
           "<port_forward><host_port>-1</host_port><guest_port>-80</guest_port></port_forward>\n"
           "</vbox_job>\n",
       true, {}, 1,
       ":4: error: <port_forward> is ignored: host port -1 is not a port (1 to 65535)\n"},
      {"no disk image", "<vbox_job>\n" + memory + "</vbox_job>\n", false, {}, 1,
       ": error: the disk image vm_image.vdi is not in "},
      {"no ISO image", "<vbox_job>\n" + memory + "<enable_isocontextualization/>\n</vbox_job>\n",
       true, {}, 1, ": error: the ISO image vm_isocontext.iso is not in "},
      {"no end tag", "<vbox_job>\n" + memory + "\n", true, {}, 1,
       ":4: error: the job file ends (or an item of 4096 characters or more stops the "
       "reading) before </vbox_job>\n"},
      {"another root", "<job>\n" + memory + "</job>\n", true, {}, 1,
       ":1: error: the job file does not begin with <vbox_job>: it begins with <job>\n"},
      {"no job file", "", true, {}, 1, ": error: cannot open it: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRun where;
    if (!c.job.empty()) where.write("vbox_job.xml", c.job);
    if (c.disk) where.write("vm_image.vdi", kDiskImage);
    std::vector<std::string> args = {"--check-job"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Ran r = where.run(args);
    EXPECT_EQ(c.status, r.status) << r.dump();
    EXPECT_TRUE(r.says("\n" + where.dir() + "/vbox_job.xml" + c.message)) << r.dump();
  }
}

// --quiet prints the problems and the verdict alone; --json the settings,
// the problems and the verdict as one document, which parses.
TEST(Commands, CheckJobForCiQuietAndJson) {
  CommandRun where;
  where.write("vbox_job.xml",
              "<vbox_job>\n<os_name>Ubuntu64</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
              "<enable_network/><port_forward><guest_port>80</guest_port></port_forward>\n"
              "</vbox_job>\n");
  where.write("vm_image.vdi", kDiskImage);
  const std::string file = where.dir() + "/vbox_job.xml";
  Ran quiet = where.run({"--check-job", "--quiet", "--strict"});
  EXPECT_EQ(1, quiet.status) << quiet.dump();
  EXPECT_EQ(file + ":2: warning: <os_name> 'Ubuntu64' is no guest OS type of VirtualBox (did " +
                "you mean 'Ubuntu_64'?)\n" + file +
                ":4: error: <port_forward> is ignored: unspecified host port\n"
                "1 error, 1 warning (--strict: warnings count as errors). The manual page "
                "vbox_job.xml(5) describes the format.\n",
            quiet.out);

  Ran json = where.run({"--check-job", "--json", "--nthreads", "2"});
  EXPECT_EQ(1, json.status) << json.dump();
  EXPECT_EQ("", json.err);
  nlohmann::json doc = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << json.out;
  EXPECT_EQ(file, doc["job_file"]);
  EXPECT_EQ(where.dir(), doc["slot_directory"]);
  EXPECT_EQ((nlohmann::json{{"value", "256"}, {"default", false}, {"line", 3}}),
            doc["settings"]["memory_size_mb"]);
  EXPECT_EQ((nlohmann::json{{"value", 600.0}, {"default", true}}),
            doc["settings"]["minimum_checkpoint_interval"]);
  EXPECT_EQ(true, doc["settings"]["enable_network"]["value"]);
  EXPECT_EQ(nlohmann::json::array(), doc["settings"]["port_forward"]["value"]);
  EXPECT_EQ("virtualbox", doc["hypervisor"]["asked"]);
  EXPECT_EQ((nlohmann::json::array(
                {{{"what", "disk image"}, {"file", "vm_image.vdi"}, {"present", true}}})),
            doc["vm_files"]);
  ASSERT_EQ(2u, doc["problems"].size()) << doc.dump(2);
  EXPECT_EQ((nlohmann::json{{"file", file},
                            {"line", 4},
                            {"severity", "error"},
                            {"stops_run", false},
                            {"text", "<port_forward> is ignored: unspecified host port"}}),
            doc["problems"][1]);
  EXPECT_EQ((nlohmann::json{{"usable", false}, {"errors", 1}, {"warnings", 1}, {"strict", false}}),
            doc["verdict"]);

  // A file that does not read has problems and a verdict, but no settings.
  doc = nlohmann::json::parse(where.run({"--check-job", "/nonexistent.xml", "--json"}).out,
                              nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ("/nonexistent.xml", doc["job_file"]);
  EXPECT_FALSE(doc.contains("settings"));
  EXPECT_EQ(nullptr, doc["problems"][0]["line"]);
  EXPECT_EQ(false, doc["verdict"]["usable"]);
}

// What an administrator tripped over: a file at the root is no "//" path and
// has no slot to speak of, an absent image is marked so where the files are
// listed, and the printed commands end without a blank.
TEST(Commands, CheckJobSmallThings) {
  CommandRun where;
  Ran r = where.run({"--check-job", "/nonexistent.xml"});
  EXPECT_EQ(1, r.status);
  EXPECT_TRUE(r.says("Job file: /nonexistent.xml\n")) << r.dump();
  EXPECT_FALSE(r.says("Slot directory")) << r.dump();
  EXPECT_TRUE(r.says("/nonexistent.xml: error: cannot open it: No such file or directory\n"))
      << r.dump();

  where.write("vbox_job.xml",
              "<vbox_job>\n<os_name>Linux26</os_name><memory_size_mb>256</memory_size_mb>\n"
              "<enable_isocontextualization/>\n</vbox_job>\n");
  r = where.run({"--check-job"});
  EXPECT_TRUE(r.says("VM files in the slot:\n  ISO image vm_isocontext.iso (not there)\n"))
      << r.dump();
  EXPECT_FALSE(r.says(" \n")) << r.dump();
}

// The same problems at the start of a real run stop it before any VM is
// created, with a log line that names each; the exit statuses stay those of
// a job file that cannot be used (-112: 144) and of a job whose time is up
// (197). A value of a run's option that is no number is logged and does not stop it.
TEST(Commands, JobProblemsStopARunBeforeTheVmIsCreated) {
  const std::string memory = "<memory_size_mb>256</memory_size_mb>\n";
  struct Case {
    const char* what;
    std::string job;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> logged;
  } cases[] = {
      {"no memory size",
       "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n",
       {"--trickle", "abc"},
       144,
       {"ERROR: vbox_job.xml: no <memory_size_mb>: creating the VM needs the guest's memory in MB",
        "WARNING: command line: --trickle wants a number, not 'abc'; read as 0",
        "ERROR: the job file cannot be used", "can't parse job file: -112"}},
      {"bad value",
       "<vbox_job>\n" + memory + "<job_duration>1h</job_duration>\n</vbox_job>\n",
       {},
       144,
       {"parse_job_file(): bad value in job_duration on line 3: '1h' is not a number of seconds",
        "ERROR: vbox_job.xml: line 3: bad value in <job_duration>: '1h' is not a number of "
        "seconds",
        "can't parse job file: -112"}},
      {"a duration that is no number (the task would never end)",
       "<vbox_job>\n" + memory + "<job_duration>nan</job_duration>\n</vbox_job>\n",
       {},
       144,
       {"ERROR: vbox_job.xml: line 3: bad value in <job_duration>: 'nan' is not a number of "
        "seconds",
        "can't parse job file: -112"}},
      {"negative duration",
       "<vbox_job>\n" + memory + "<job_duration>-60</job_duration>\n</vbox_job>\n",
       {},
       197,
       {"ERROR: vbox_job.xml: line 3: <job_duration> -60 is negative"}},
      {"no end tag",
       "<vbox_job>\n" + memory + "\n",
       {},
       144,
       {"ERROR: vbox_job.xml: line 4: the job file ends", "can't parse job file: -112"}},
      {"unknown hypervisor",
       "<vbox_job>\n<hypervisor>kvm</hypervisor>\n" + memory + "</vbox_job>\n",
       {},
       144,
       {"ERROR: vbox_job.xml: line 2: <hypervisor> 'kvm' is none of virtualbox, qemu and any",
        "can't parse job file: -112"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskSlot slot;
    slot.write("vm_image.vdi", "disk");
    slot.write("vbox_job.xml", c.job);
    TaskSetup setup;
    setup.standalone = true;
    setup.args = c.args;
    TaskResult r = slot.run(setup);
    EXPECT_EQ(c.status, r.status) << r.dump();
    for (const std::string& line : c.logged) EXPECT_TRUE(r.logged(line)) << line << "\n" << r.log;
    EXPECT_FALSE(r.has_call("createvm")) << r.dump();
  }
}

// A refused <port_forward> rule (no host or no guest port) ran in the field:
// a run logs it with its line as a warning, drops it and reads the rest of
// the file, while --check-job keeps it an error.
TEST(Commands, RefusedPortForwardRuleIsDroppedAndTheRunGoesOn) {
  const std::string job = job_xml(
      "<enable_network/>\n"
      "<port_forward><guest_port>80</guest_port></port_forward>\n"
      "<port_forward><host_port>5000</host_port><guest_port>22</guest_port></port_forward>");
  TaskSlot slot;
  slot.write("vm_image.vdi", "disk");
  TaskSetup setup;
  setup.standalone = true;
  setup.job = job;
  // The VM made with its forwards, and not started: the end of a registration (-108).
  setup.args = {"--register_only"};
  TaskResult r = slot.run(setup);
  EXPECT_EQ(148, r.status) << r.dump();
  EXPECT_TRUE(r.logged("as --register_only asks, not started")) << r.log;
  EXPECT_TRUE(r.logged("parse_port_forward: unspecified host port\n")) << r.log;
  EXPECT_TRUE(r.logged("WARNING: vbox_job.xml: line 5: <port_forward> is ignored: unspecified "
                       "host port\n"))
      << r.log;
  EXPECT_EQ(1, r.count_calls("modifyvm zorva_standalone --natpf1")) << r.dump();
  EXPECT_TRUE(r.has_call("modifyvm zorva_standalone --natpf1 ,tcp,127.0.0.1,5000,,22"))
      << r.dump();

  CommandRun where;
  where.write("vbox_job.xml", job);
  where.write("vm_image.vdi", kDiskImage);
  Ran check = where.run({"--check-job"});
  EXPECT_EQ(1, check.status) << check.dump();
  EXPECT_TRUE(check.says("/vbox_job.xml:5: error: <port_forward> is ignored: unspecified host port"))
      << check.dump();
}

// The doctor against the stand-in's host settings: what each says, and each
// verdict. PATH holds no QEMU, so QEMU's tasks cannot run; without a name
// the exit status is VirtualBox's verdict (whether a VirtualBox verdict
// says "without hardware acceleration" is this machine's processor's).
TEST(Commands, DoctorReportsTheHostAndWhatToDo) {
  const std::string no_qemu = " QEMU tasks: cannot run (2 problems).\n";
  struct Case {
    const char* what;
    std::string scenario;
    bool vboxmanage;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"a sound host",
       "",
       true,
       {},
       0,
       {"  ok       VBoxManage: " VBOXMANAGE_DIR "/VBoxManage\n", "  ok       VirtualBox 7.",
        " is accepted\n",
        "  ok       VirtualBox answers host queries; its kernel driver is loaded\n",
        "  note     The extension pack with the remote desktop server is not installed",
        "  PROBLEM  qemu-system-x86_64 is not on PATH", "Checked as the user ",
        "\nVirtualBox tasks: can run", no_qemu}},
      {"the extension pack",
       "[host]\nextpack = oracle\n",
       true,
       {},
       0,
       {"  ok       The extension pack with the remote desktop server is installed\n"}},
      {"a refused version",
       "[host]\nversion = 4.3.0r91076\n",
       true,
       {},
       1,
       {"  PROBLEM  VirtualBox 4.3.0r91076 is refused: release 4.3.0 breaks VM jobs",
        "what to do: Install a newer VirtualBox.",
        "\nVirtualBox tasks: cannot run (1 problem)." + no_qemu}},
      {"no kernel driver",
       "[host]\nvboxdrv = missing\n",
       true,
       {},
       1,
       {"  PROBLEM  VirtualBox's kernel driver (vboxdrv) is not loaded\n", "sudo /sbin/vboxconfig",
        "What VirtualBox said:\n"}},
      {"no Guest Additions",
       "[host]\nguest_additions =\n",
       true,
       {},
       1,
       {"  PROBLEM  VirtualBox names no Guest Additions image"}},
      {"no VBoxManage",
       "",
       false,
       {},
       1,
       {"  PROBLEM  VBoxManage is not on PATH",
        "\nVirtualBox tasks: cannot run (1 problem)." + no_qemu}},
      {"QEMU alone",
       "",
       true,
       {"qemu"},
       1,
       {"QEMU:\n  PROBLEM  qemu-system-x86_64 is not on PATH",
        "\nQEMU tasks: cannot run (2 problems).\n"}},
      {"VirtualBox alone, quietly",
       "[host]\nversion = 4.3.0r91076\n",
       true,
       {"virtualbox", "--quiet"},
       1,
       {"VirtualBox:\n  PROBLEM  VirtualBox 4.3.0r91076 is refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommandRun where;
    std::vector<std::string> args = {"--doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = where.run(args, c.vboxmanage, false, c.scenario);
    EXPECT_EQ(c.status, r.status) << r.dump();
    for (const std::string& part : c.says) EXPECT_TRUE(r.says(part)) << part << "\n" << r.dump();
    if (!c.args.empty()) {
      EXPECT_FALSE(r.says(c.args[0] == "qemu" ? "VBoxManage" : "QEMU")) << "one hypervisor";
    }
    if (c.args.size() == 2) {
      EXPECT_FALSE(r.says("  ok ")) << "--quiet: problems only";
    }
    EXPECT_EQ("", r.err);
    EXPECT_EQ(kNothing, r.left) << "the trace files of VBoxManage calls stay out of the way";
  }
}

// --json prints one JSON document and nothing else, with the verdict of each
// hypervisor; a word the doctor does not know is a usage error.
TEST(Commands, DoctorAsJsonIsOneDocument) {
  CommandRun where;
  Ran r = where.run({"--doctor", "--json"});
  EXPECT_EQ(0, r.status) << r.dump();
  nlohmann::json report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_FALSE(report.is_discarded()) << r.dump();
  EXPECT_EQ(true, report["verdicts"]["virtualbox"]["can_run"]) << r.out;
  EXPECT_EQ(false, report["verdicts"]["qemu"]["can_run"]) << r.out;
  int problems = 0;  // the rest are this machine's warnings
  for (const nlohmann::json& p : report["problems"]) problems += p["level"] == "problem";
  EXPECT_EQ(2, problems) << r.out;  // qemu-system-x86_64 and qemu-img are not on PATH
  EXPECT_EQ(kNothing, r.left);

  r = where.run({"--doctor", "kvm"});
  EXPECT_EQ(2, r.status) << r.dump();
  EXPECT_EQ("", r.out);
  EXPECT_NE(std::string::npos,
            r.err.find("vmtender --doctor: 'kvm' is none of virtualbox, qemu, --quiet and --json"))
      << r.dump();
}

}  // namespace
