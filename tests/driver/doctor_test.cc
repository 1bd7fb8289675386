/*
 * Checks how a host's facts become findings, verdicts, reports and an exit status. Most tests
 * start from a healthy set of facts filled in by hand, change some of them, and pass the result to
 * diagnose_host; the verdicts are then worked out from the same facts together with those
 * findings, so the two must belong to each other. Another test reads command arguments into a
 * request. The report tests join both halves: a fixture holds one set of facts with its findings,
 * and a request selects the sections, the form and the verdict that sets the status.
 */
#include "driver/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

// A host that can run VM tasks and has nothing to remark on.
HOST_FACTS healthy_host() {
  // Two facts keep their defaults: home_set and kvm_modules. The tests rely on those defaults
  // being the healthy values, as the cases that change them expect a note or a warning.
  HOST_FACTS f;
  f.vboxmanage = "/usr/bin/VBoxManage";
  f.version_read = true;
  f.version = "7.0.14r161095";
  // A fact of its own, not worked out from the version text above. A test that changes the version
  // to an older one has to change this too.
  f.version_newer_than_4_3_0 = true;
  f.additions_found = true;
  f.guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  f.host_ready = true;
  f.extension_pack = true;
  f.cpuinfo_read = true;
  f.cpu_flags = "fpu vmx";
  f.vbox_user_home = "/home/v/.VirtualBox";
  f.vbox_home_exists = true;
  f.vbox_home_writable = true;
  // 50 GiB. The leading 50.0 makes the whole product a double; in int arithmetic 50 * 1024 * 1024
  // * 1024 would overflow.
  f.free_bytes = 50.0 * 1024 * 1024 * 1024;
  f.qemu = "/usr/bin/qemu-system-x86_64";
  f.qemu_img = "/usr/bin/qemu-img";
  f.kvm_usable = true;
  f.cpu_cgroup = true;
  // Read in two ways: with cpu_cgroup true it is the path under which the cgroup is made, with
  // cpu_cgroup false it is the reason there is none.
  f.cpu_cgroup_said = "/sys/fs/cgroup/user.slice/client.scope";
  f.user = "alice";
  f.program = "/usr/bin/vmtender";
  return f;
}

// Both verdicts as the report's last line gives them.
std::string verdicts(const HOST_FACTS& facts) {
  // Diagnosed afresh from the facts given, so a caller that has changed a fact cannot pair it with
  // old findings. verdict_text ends without a full stop, which is why the stops are added here.
  const std::vector<DOCTOR_FINDING> findings = diagnose_host(facts);
  return verdict_text(verdict_for(DOCTOR_SCOPE::VIRTUALBOX, facts, findings)) + ". " +
         verdict_text(verdict_for(DOCTOR_SCOPE::QEMU, facts, findings)) + ".";
}

const char kBothCanRun[] = "VirtualBox tasks: can run. QEMU tasks: can run, with KVM.";

// One line for each finding, text and advice, shown when an expectation fails so that the reader
// sees what was found instead.
std::string listed(const std::vector<DOCTOR_FINDING>& findings) {
  std::string text;
  for (const DOCTOR_FINDING& f : findings) text += f.what + " / " + f.advice + "\n";
  return text;
}

TEST(Doctor, HealthyHostCanRunVmTasksWithoutARemark) {
  // A healthy host still gets findings, such as the one that names its accepted version; "without
  // a remark" means that none has a level other than OK.
  std::vector<DOCTOR_FINDING> findings = diagnose_host(healthy_host());
  EXPECT_EQ(kBothCanRun, verdicts(healthy_host()));
  for (const DOCTOR_FINDING& f : findings) EXPECT_EQ(DOCTOR_LEVEL::OK, f.level) << f.what;
}

// The count is part of the text, so a case that expects this also checks that its change gives one
// VirtualBox problem, not two, and leaves QEMU's verdict alone.
const char kVirtualBoxCannot[] =
    "VirtualBox tasks: cannot run (1 problem). QEMU tasks: can run, with KVM.";

// One fact changed from a healthy host: the finding it gives (its level and
// a part of its text or advice), and each hypervisor's verdict.
TEST(Doctor, EachFactGivesItsFindingAndAdvice) {
  // The field says is matched as a part of a finding's text and advice, while verdicts must equal
  // the whole line. Warnings and notes leave "can run" standing; a problem turns it into "cannot
  // run" and is counted.
  struct Case {
    const char* what;
    std::function<void(HOST_FACTS&)> change;
    DOCTOR_LEVEL level;
    const char* says;
    std::string verdicts;
  } cases[] = {
      {"no VBoxManage", [](HOST_FACTS& f) { f.vboxmanage = ""; }, DOCTOR_LEVEL::PROBLEM,
       "Install VirtualBox", kVirtualBoxCannot},
      {"no version",
       [](HOST_FACTS& f) {
         // The text that could not be read as a version stays in version, and the finding quotes
         // it.
         f.version_read = false;
         f.version = "oops";
       },
       DOCTOR_LEVEL::PROBLEM, "VBoxManage --version gives no version ('oops')", kVirtualBoxCannot},
      {"refused version", [](HOST_FACTS& f) { f.version = "4.3.0_OSE"; }, DOCTOR_LEVEL::PROBLEM,
       "release 4.3.0 breaks VM jobs", kVirtualBoxCannot},
      {"old accepted version",
       [](HOST_FACTS& f) {
         f.version = "4.2.16";
         f.version_newer_than_4_3_0 = false;
       },
       DOCTOR_LEVEL::OK, "4.2.16 is accepted (it gets the commands of releases up to 4.3.0)",
       kBothCanRun},
      {"no Guest Additions", [](HOST_FACTS& f) { f.additions_found = false; },
       DOCTOR_LEVEL::PROBLEM, "virtualbox-guest-additions-iso", kVirtualBoxCannot},
      {"kernel driver",
       [](HOST_FACTS& f) {
         // The wording of host_reason selects the advice: this one, about kernel drivers, leads to
         // loading vboxdrv, while the reason in the next case is merely quoted after "does not
         // answer host queries".
         f.host_ready = false;
         f.host_reason = "Please update/recompile VirtualBox kernel drivers.";
       },
       DOCTOR_LEVEL::PROBLEM, "sudo modprobe vboxdrv", kVirtualBoxCannot},
      {"service silent",
       [](HOST_FACTS& f) {
         f.host_ready = false;
         f.host_reason = "Communication with VM Hypervisor failed.";
       },
       DOCTOR_LEVEL::PROBLEM, "does not answer host queries: Communication with VM",
       kVirtualBoxCannot},
      {"no extension pack", [](HOST_FACTS& f) { f.extension_pack = false; }, DOCTOR_LEVEL::NOTE,
       "run without one", kBothCanRun},
      {"no vmx or svm",
       [](HOST_FACTS& f) {
         // kvm_usable is not derived from the flags, so it is cleared as well. The flags decide
         // VirtualBox's acceleration and kvm_usable decides QEMU's: the next case has a vmx flag
         // beside hypervisor and expects VirtualBox unaccelerated but QEMU with KVM.
         f.cpu_flags = "fpu sse2";
         f.kvm_usable = false;
         f.kvm_reason = "/dev/kvm is missing";
       },
       DOCTOR_LEVEL::WARNING, "Enable Intel VT-x or AMD-V in the computer's firmware settings",
       "VirtualBox tasks: can run, without hardware acceleration (no 64-bit guest). QEMU tasks: "
       "can run, in software emulation."},
      {"under a hypervisor with nested virtualisation",
       [](HOST_FACTS& f) { f.cpu_flags = "fpu vmx hypervisor"; }, DOCTOR_LEVEL::WARNING,
       "jobs with a 64-bit guest cannot run under VirtualBox",
       "VirtualBox tasks: can run, without hardware acceleration (no 64-bit guest). QEMU tasks: "
       "can run, with KVM."},
      {"KVM loaded, QEMU uses it", [](HOST_FACTS& f) { f.kvm_modules = {"kvm_amd"}; },
       DOCTOR_LEVEL::WARNING, "so keep it loaded", kBothCanRun},
      {"KVM loaded, no QEMU",
       [](HOST_FACTS& f) {
         // The same loaded module gets opposite advice depending on QEMU: keep it where QEMU uses
         // it, unload it where there is no QEMU to need it. Either way it is a warning, so
         // VirtualBox can still run.
         f.kvm_modules = {"kvm_amd"};
         f.qemu = "";
       },
       DOCTOR_LEVEL::WARNING, "sudo modprobe -r kvm_amd",
       "VirtualBox tasks: can run. QEMU tasks: cannot run (1 problem)."},
      {"home not writable", [](HOST_FACTS& f) { f.vbox_home_writable = false; },
       DOCTOR_LEVEL::PROBLEM, "/home/v/.VirtualBox is not writable", kVirtualBoxCannot},
      {"home cannot be made",
       [](HOST_FACTS& f) {
         // A missing directory that cannot be written means it cannot be created; an existing one,
         // as in the case before, is reported as not writable.
         f.vbox_home_exists = false;
         f.vbox_home_writable = false;
       },
       DOCTOR_LEVEL::PROBLEM, "cannot be created", kVirtualBoxCannot},
      {"little space", [](HOST_FACTS& f) { f.free_bytes = 0.5 * 1024 * 1024 * 1024; },
       DOCTOR_LEVEL::WARNING, "Only 0.5 GiB free", kBothCanRun},
      {"no HOME",
       [](HOST_FACTS& f) {
         f.home_set = false;
         f.vbox_user_home = "";
       },
       DOCTOR_LEVEL::NOTE, "HOME is not set", kBothCanRun},
      {"no QEMU", [](HOST_FACTS& f) { f.qemu = ""; }, DOCTOR_LEVEL::PROBLEM,
       "jobs that ask for QEMU cannot run here",
       "VirtualBox tasks: can run. QEMU tasks: cannot run (1 problem)."},
      {"neither QEMU program",
       [](HOST_FACTS& f) {
         // Each missing program is a problem of its own, hence 2 problems here against 1 in the
         // case before.
         f.qemu = "";
         f.qemu_img = "";
       },
       DOCTOR_LEVEL::PROBLEM, "qemu-img is not on PATH",
       "VirtualBox tasks: can run. QEMU tasks: cannot run (2 problems)."},
      {"no KVM",
       [](HOST_FACTS& f) {
         f.kvm_usable = false;
         f.kvm_reason = "/dev/kvm cannot be opened: Permission denied";
       },
       DOCTOR_LEVEL::NOTE, "software emulation here, many times slower than with KVM: /dev/kvm",
       "VirtualBox tasks: can run. QEMU tasks: can run, in software emulation."},
      {"a cgroup for QEMU's CPU cap", [](HOST_FACTS&) {}, DOCTOR_LEVEL::OK, "cap is cpu.max of a cgroup under /sys/fs/cgroup/user.slice/client.scope",
       kBothCanRun},
      {"no cgroup for QEMU's CPU cap",
       [](HOST_FACTS& f) {
         f.cpu_cgroup = false;
         f.cpu_cgroup_said = "the cgroup /sys/fs/cgroup has no cpu controller delegated to it";
       },
       DOCTOR_LEVEL::NOTE,
       "stops and continues the VM's process ten times a second: the cgroup /sys/fs/cgroup has "
       "no cpu controller",
       kBothCanRun},
      {"no VirtualBox, no KVM",
       [](HOST_FACTS& f) {
         // The two hypervisors are judged apart: the missing VBoxManage counts against VirtualBox
         // alone, and the lack of KVM is a note, which adds nothing to QEMU's problem count.
         f.vboxmanage = "";
         f.kvm_usable = false;
         f.kvm_reason = "/dev/kvm is missing";
       },
       DOCTOR_LEVEL::PROBLEM, "VBoxManage is not on PATH",
       "VirtualBox tasks: cannot run (1 problem). QEMU tasks: can run, in software emulation."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh healthy host for each case, so that no change carries over into the next.
    HOST_FACTS facts = healthy_host();
    c.change(facts);
    std::vector<DOCTOR_FINDING> findings = diagnose_host(facts);
    bool found = false;
    for (const DOCTOR_FINDING& f : findings) {
      // Level and text must match in the same finding. Other findings beside it are allowed;
      // surplus problems show up in the verdict line compared below.
      found = found ||
              (f.level == c.level && (f.what + " " + f.advice).find(c.says) != std::string::npos);
    }
    EXPECT_TRUE(found) << listed(findings);
    EXPECT_EQ(c.verdicts, verdicts(facts));
  }
}

// A host that is itself a VM gets its virtualisation from its hypervisor:
// the advice is nested virtualisation, for the host and for QEMU's KVM, and
// never the firmware settings of a machine the volunteer may not own.
TEST(Doctor, AHostThatIsAVmIsAdvisedNestedVirtualisation) {
  HOST_FACTS facts = healthy_host();
  facts.cpu_flags = "fpu sse2 hypervisor";
  facts.kvm_usable = false;
  facts.kvm_reason = "/dev/kvm is missing";
  std::vector<DOCTOR_FINDING> findings = diagnose_host(facts);
  int nested = 0;
  for (const DOCTOR_FINDING& f : findings) {
    EXPECT_EQ(std::string::npos, (f.what + f.advice).find("firmware settings (")) << f.what;
    // The comparison adds 0 or 1, so this counts findings that give the advice, not the times the
    // words occur.
    nested += f.advice.find("turn on nested virtualisation") != std::string::npos;
  }
  EXPECT_EQ(2, nested) << listed(findings);  // the host's finding and QEMU's
  EXPECT_EQ(
      "VirtualBox tasks: can run, without hardware acceleration (no 64-bit guest). QEMU tasks: "
      "can run, in software emulation.",
      verdicts(facts));
}

// Without VBoxManage nothing of VirtualBox is judged: one problem, not a
// cascade of them.
TEST(Doctor, MissingVBoxManageIsOneProblem) {
  HOST_FACTS facts = healthy_host();
  facts.vboxmanage = "";
  // In the table above, each of these three facts is a problem by itself. Together with the
  // missing program they would make 4 if they were judged.
  facts.version_read = false;
  facts.additions_found = false;
  facts.host_ready = false;
  int problems = 0;
  for (const DOCTOR_FINDING& f : diagnose_host(facts)) problems += f.level == DOCTOR_LEVEL::PROBLEM;
  EXPECT_EQ(1, problems);
}

TEST(Doctor, ReadsWhatTheCommandIsAsked) {
  // The last four fields are expected even when reading fails. A request starts with both
  // hypervisors chosen, so "kvm" leaves both true, while "qemu virtualbox" has already narrowed it
  // to QEMU when the second name is refused.
  struct Case {
    std::vector<std::string> args;
    bool read, virtualbox, qemu, quiet, json;
  } cases[] = {
      {{}, true, true, true, false, false},
      {{"virtualbox"}, true, true, false, false, false},
      {{"qemu", "--quiet"}, true, false, true, true, false},
      {{"--json", "qemu"}, true, false, true, false, true},
      {{"kvm"}, false, true, true, false, false},
      {{"qemu", "virtualbox"}, false, false, true, false, false},
      {{"--verbose"}, false, true, true, false, false},
  };
  for (const Case& c : cases) {
    DOCTOR_REQUEST request;
    std::string error;
    // The first argument names the case; an empty list has no element 0 to name it by.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(c.read, read_doctor_request(c.args, request, error)) << error;
    // An error text is given exactly when the request is refused.
    EXPECT_EQ(c.read, error.empty()) << error;
    EXPECT_EQ(c.virtualbox, request.virtualbox);
    EXPECT_EQ(c.qemu, request.qemu);
    EXPECT_EQ(c.quiet, request.quiet);
    EXPECT_EQ(c.json, request.json);
  }
}

// A host whose VirtualBox is broken and whose QEMU runs in software
// emulation: each report form, and the exit status of each request.
class DoctorReport : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test. The findings come last because they must
  // reflect the changed facts; a test that altered facts_ later would have to diagnose again.
  DoctorReport() {
    facts_ = healthy_host();
    facts_.additions_found = false;
    facts_.kvm_usable = false;
    facts_.kvm_reason = "/dev/kvm is missing";
    facts_.vboxmanage_said = "VBoxManage: error: no Guest Additions";
    findings_ = diagnose_host(facts_);
  }
  // Reads the arguments as the command would, then uses one request for both status and report.
  // The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
  // returns a value.
  std::string report(const std::vector<std::string>& args, int* status = nullptr) const {
    DOCTOR_REQUEST request;
    std::string error;
    EXPECT_TRUE(read_doctor_request(args, request, error)) << error;
    if (status) *status = doctor_status(facts_, findings_, request);
    return doctor_report(facts_, findings_, request);
  }
  HOST_FACTS facts_;
  std::vector<DOCTOR_FINDING> findings_;
};

TEST_F(DoctorReport, TextGivesEverySectionAndBothVerdicts) {
  // Neither 0 nor 1, so a status that was not written cannot pass for a real one.
  int status = -1;
  const std::string text = report({}, &status);
  EXPECT_EQ(1, status) << "VirtualBox's verdict, which jobs use unless they ask for QEMU";
  // The parts are looked for anywhere in the text, so their order is not checked. The line breaks
  // inside a part do fix which lines stand next to each other.
  for (const char* part : {
           "Checked as the user alice, with its PATH and HOME.",
           "  sudo -u USER -H /usr/bin/vmtender --doctor\n",
           "The host:\n  ok       The processor offers hardware virtualisation (vmx)\n",
           "VirtualBox:\n  ok       VBoxManage: /usr/bin/VBoxManage\n",
           "  PROBLEM  VirtualBox names no Guest Additions image",
           "           what to do: Install VirtualBox's Guest Additions ISO",
           "QEMU:\n",
           "  note     QEMU runs VMs in software emulation here",
           "What VirtualBox said:\n  | VBoxManage: error: no Guest Additions\n",
       }) {
    EXPECT_NE(std::string::npos, text.find(part)) << part << "\n" << text;
  }
  const std::string last =
      "VirtualBox tasks: cannot run (1 problem). QEMU tasks: can run, in "
      "software emulation.\n";
  // Comparing the tail shows that nothing follows the verdict line, which a plain search would
  // not.
  EXPECT_EQ(last, text.substr(text.size() - last.size())) << text;
}

TEST_F(DoctorReport, OneHypervisorsReportHasItsChecksAndItsVerdictAsStatus) {
  int status = -1;
  const std::string qemu = report({"qemu"}, &status);
  // VirtualBox's problem is still among the findings, but a request for QEMU takes its status from
  // QEMU's verdict.
  EXPECT_EQ(0, status);
  EXPECT_NE(std::string::npos, qemu.find("sudo -u USER -H /usr/bin/vmtender --doctor qemu\n"));
  EXPECT_NE(std::string::npos, qemu.find("The host:\n")) << qemu;
  // This also rules out the "What VirtualBox said" section, as the text quoted there begins with
  // VBoxManage.
  EXPECT_EQ(std::string::npos, qemu.find("VBoxManage")) << qemu;
  EXPECT_EQ(std::string::npos, qemu.find("VirtualBox tasks")) << qemu;
  // The leading line break shows that QEMU's verdict starts its line instead of following
  // VirtualBox's.
  EXPECT_NE(std::string::npos, qemu.find("\nQEMU tasks: can run, in software emulation.\n"));

  const std::string virtualbox = report({"virtualbox"}, &status);
  EXPECT_EQ(1, status);
  EXPECT_EQ(std::string::npos, virtualbox.find("QEMU")) << virtualbox;
  EXPECT_NE(std::string::npos, virtualbox.find("\nVirtualBox tasks: cannot run (1 problem).\n"));
}

TEST_F(DoctorReport, QuietGivesTheProblemsAndTheVerdictsOnly) {
  // Compared whole, so it also proves what is left out: the lines at level ok, QEMU's note on
  // software emulation with its heading, and what VirtualBox said.
  EXPECT_EQ(
      "VirtualBox:\n"
      "  PROBLEM  VirtualBox names no Guest Additions image (\"Default Guest Additions ISO\" of "
      "VBoxManage list systemproperties), and a task does not start without it\n"
      "           what to do: Install VirtualBox's Guest Additions ISO (on Debian and Ubuntu the "
      "package virtualbox-guest-additions-iso), or reinstall VirtualBox.\n"
      "\n"
      "VirtualBox tasks: cannot run (1 problem). QEMU tasks: can run, in software emulation.\n",
      report({"--quiet"}));
  // With no problem to list, neither a heading nor a blank line comes before the verdict.
  EXPECT_EQ("QEMU tasks: can run, in software emulation.\n", report({"qemu", "--quiet"}));
}

TEST_F(DoctorReport, JsonHoldsTheChecksTheProblemsAndTheVerdicts) {
  const nlohmann::json all = nlohmann::json::parse(report({"--json"}));
  EXPECT_EQ("alice", all["checked_as"]);
  // An ASSERT, because the lines below index into the array, and indexing a const json array out
  // of its range is undefined.
  ASSERT_EQ(findings_.size(), all["checks"].size());
  EXPECT_EQ("host", all["checks"][0]["about"]);
  EXPECT_EQ("ok", all["checks"][0]["level"]);
  // QEMU's note about software emulation is among the checks but not here: this list takes the
  // level problem alone.
  ASSERT_EQ(1u, all["problems"].size()) << all.dump(2);
  EXPECT_EQ("virtualbox", all["problems"][0]["about"]);
  EXPECT_EQ("problem", all["problems"][0]["level"]);
  EXPECT_NE(std::string::npos,
            all["problems"][0]["advice"].get<std::string>().find("virtualbox-guest-additions"));
  EXPECT_EQ(false, all["verdicts"]["virtualbox"]["can_run"]);
  EXPECT_EQ(1, all["verdicts"]["virtualbox"]["problems"]);
  EXPECT_EQ(true, all["verdicts"]["qemu"]["can_run"]);
  // Acceleration is told apart from being able to run: VirtualBox cannot run here, yet the
  // processor flags still offer it vmx.
  EXPECT_EQ(true, all["verdicts"]["virtualbox"]["accelerated"]);
  EXPECT_EQ(false, all["verdicts"]["qemu"]["accelerated"]);
  EXPECT_EQ("QEMU tasks: can run, in software emulation", all["verdicts"]["qemu"]["text"]);
  EXPECT_EQ("VBoxManage: error: no Guest Additions", all["virtualbox_said"]);

  const nlohmann::json qemu = nlohmann::json::parse(report({"qemu", "--json"}));
  // What was not asked for is absent as a key, not present as null or false, so a reader has to
  // test for it first.
  EXPECT_FALSE(qemu["verdicts"].contains("virtualbox"));
  EXPECT_FALSE(qemu.contains("virtualbox_said"));
  EXPECT_TRUE(qemu["problems"].empty());
  for (const nlohmann::json& check : qemu["checks"]) EXPECT_NE("virtualbox", check["about"]);
}

}  // namespace
