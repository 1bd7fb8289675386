/*
 * Checks the verdicts drawn from a set of host facts, with the facts made up here. healthy_host
 * builds a HOST_FACTS that must give nothing but OK findings; the other tests take such a copy,
 * spoil one or more facts, pass it to diagnose_host and look at the level and text of what comes
 * back. host_can_run_vm_tasks then reduces the same findings to a yes or no. The tests share no
 * state, so they can run in any order.
 */
#include "driver/doctor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// A host that can run VM tasks and has nothing to remark on.
HOST_FACTS healthy_host() {
  // home_set and kvm_modules stay at their defaults, so those defaults must draw no remark either.
  // A new fact whose default does draw one needs a healthy value here, or the first test fails.
  HOST_FACTS f;
  f.vboxmanage = "/usr/bin/VBoxManage";
  f.version_read = true;
  f.version = "7.0.14r161095";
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
  // 50 GiB in bytes, about 5.4e10. The leading 50.0 makes the product a double; in 32-bit int it
  // would overflow.
  f.free_bytes = 50.0 * 1024 * 1024 * 1024;
  f.qemu = "/usr/bin/qemu-system-x86_64";
  f.qemu_img = "/usr/bin/qemu-img";
  f.kvm_usable = true;
  return f;
}

// Joins the findings one per line, so that a failed case shows what was found instead.
std::string listed(const std::vector<DOCTOR_FINDING>& findings) {
  std::string text;
  for (const DOCTOR_FINDING& f : findings) text += f.what + " / " + f.advice + "\n";
  return text;
}

TEST(Doctor, HealthyHostCanRunVmTasksWithoutARemark) {
  std::vector<DOCTOR_FINDING> findings = diagnose_host(healthy_host());
  EXPECT_TRUE(host_can_run_vm_tasks(findings));
  for (const DOCTOR_FINDING& f : findings) EXPECT_EQ(DOCTOR_LEVEL::OK, f.level) << f.what;
}

// One fact changed from a healthy host: the finding it gives (its level and
// a part of its text or advice), and whether the host can still run tasks.
TEST(Doctor, EachFactGivesItsFindingAndAdvice) {
  struct Case {
    const char* what;
    // Edits the case's own copy of the healthy facts in place.
    std::function<void(HOST_FACTS&)> change;
    DOCTOR_LEVEL level;
    // Searched for in the text and advice joined by a space, so it may come from either one.
    const char* says;
    // In this table the PROBLEM cases are the ones that expect false; notes and warnings leave the
    // host able to run tasks.
    bool can_run;
  } cases[] = {
      {"no VBoxManage", [](HOST_FACTS& f) { f.vboxmanage = ""; }, DOCTOR_LEVEL::PROBLEM,
       "Install VirtualBox", false},
      {"no version",
       [](HOST_FACTS& f) {
         // The unreadable text is kept because the finding quotes it.
         f.version_read = false;
         f.version = "oops";
       },
       DOCTOR_LEVEL::PROBLEM, "VBoxManage --version gives no version ('oops')", false},
      {"refused version", [](HOST_FACTS& f) { f.version = "4.3.0_OSE"; }, DOCTOR_LEVEL::PROBLEM,
       "release 4.3.0 breaks VM jobs", false},
      {"old accepted version",
       [](HOST_FACTS& f) {
         // Text and flag are separate facts and nothing here derives one from the other, so both
         // have to change.
         f.version = "4.2.16";
         f.version_newer_than_4_3_0 = false;
       },
       DOCTOR_LEVEL::OK, "4.2.16 is accepted (it gets the commands of releases up to 4.3.0)", true},
      {"no Guest Additions", [](HOST_FACTS& f) { f.additions_found = false; },
       DOCTOR_LEVEL::PROBLEM, "virtualbox-guest-additions-iso", false},
      {"kernel driver",
       [](HOST_FACTS& f) {
         // This case and the next both clear host_ready; the reason decides the advice. Kernel
         // driver text leads to modprobe, while the other reason is quoted after "does not answer
         // host queries".
         f.host_ready = false;
         f.host_reason = "Please update/recompile VirtualBox kernel drivers.";
       },
       DOCTOR_LEVEL::PROBLEM, "sudo modprobe vboxdrv", false},
      {"service silent",
       [](HOST_FACTS& f) {
         f.host_ready = false;
         f.host_reason = "Communication with VM Hypervisor failed.";
       },
       DOCTOR_LEVEL::PROBLEM, "does not answer host queries: Communication with VM", false},
      {"no extension pack", [](HOST_FACTS& f) { f.extension_pack = false; }, DOCTOR_LEVEL::NOTE,
       "run without one", true},
      {"no vmx or svm", [](HOST_FACTS& f) { f.cpu_flags = "fpu sse2"; }, DOCTOR_LEVEL::WARNING,
       "firmware settings", true},
      {"under a hypervisor", [](HOST_FACTS& f) { f.cpu_flags = "fpu vmx hypervisor"; },
       DOCTOR_LEVEL::WARNING, "jobs with a 64-bit guest cannot run", true},
      {"KVM loaded", [](HOST_FACTS& f) { f.kvm_modules = {"kvm_amd"}; }, DOCTOR_LEVEL::WARNING,
       "sudo modprobe -r kvm_amd", true},
      {"home not writable", [](HOST_FACTS& f) { f.vbox_home_writable = false; },
       DOCTOR_LEVEL::PROBLEM, "/home/v/.VirtualBox is not writable", false},
      {"home cannot be made",
       [](HOST_FACTS& f) {
         // With the directory absent as well as unwritable the finding speaks of creating it; the
         // case before, where it exists, says "not writable".
         f.vbox_home_exists = false;
         f.vbox_home_writable = false;
       },
       DOCTOR_LEVEL::PROBLEM, "cannot be created", false},
      {"little space", [](HOST_FACTS& f) { f.free_bytes = 0.5 * 1024 * 1024 * 1024; },
       DOCTOR_LEVEL::WARNING, "Only 0.5 GiB free", true},
      {"no HOME",
       [](HOST_FACTS& f) {
         f.home_set = false;
         f.vbox_user_home = "";
       },
       DOCTOR_LEVEL::NOTE, "HOME is not set", true},
      // Only jobs that ask for QEMU need it: notes, never a problem.
      {"no QEMU", [](HOST_FACTS& f) { f.qemu = ""; }, DOCTOR_LEVEL::NOTE,
       "jobs that ask for QEMU cannot run here", true},
      {"no qemu-img", [](HOST_FACTS& f) { f.qemu_img = ""; }, DOCTOR_LEVEL::NOTE,
       "qemu-img is not on PATH", true},
      {"no KVM",
       [](HOST_FACTS& f) {
         // The expected text runs on into the start of this reason, which shows that the finding
         // quotes it.
         f.kvm_usable = false;
         f.kvm_reason = "/dev/kvm cannot be opened: Permission denied";
       },
       DOCTOR_LEVEL::NOTE, "software emulation here, many times slower than with KVM: /dev/kvm",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that changes do not add up.
    HOST_FACTS facts = healthy_host();
    c.change(facts);
    std::vector<DOCTOR_FINDING> findings = diagnose_host(facts);
    bool found = false;
    for (const DOCTOR_FINDING& f : findings) {
      // Level and text must match in the same finding. Further findings do not fail the case.
      found = found ||
              (f.level == c.level && (f.what + " " + f.advice).find(c.says) != std::string::npos);
    }
    EXPECT_TRUE(found) << listed(findings);
    EXPECT_EQ(c.can_run, host_can_run_vm_tasks(findings));
  }
}

// Without VBoxManage nothing of VirtualBox is judged: one problem, not a
// cascade of them.
TEST(Doctor, MissingVBoxManageIsOneProblem) {
  // The three facts cleared below would count against the host too, yet the total must stay at
  // one.
  HOST_FACTS facts = healthy_host();
  facts.vboxmanage = "";
  facts.version_read = false;
  facts.additions_found = false;
  facts.host_ready = false;
  int problems = 0;
  for (const DOCTOR_FINDING& f : diagnose_host(facts)) problems += f.level == DOCTOR_LEVEL::PROBLEM;
  EXPECT_EQ(1, problems);
}

}  // namespace
