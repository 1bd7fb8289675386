/*
 * Checks how a failed VM start is sorted into fatal or postponed from its code and the text of the
 * VM log. A table of code and log pairs goes through virtualbox_start_failure_verdict, and each
 * verdict is compared by status when fatal, by reason when postponed, and by the beginning of its
 * message. Further tests cover the request for full logs, the ending of the firmware note and the
 * two predicates for session locks and memory shortage. The tests pass in plain values, so no tool
 * or VM is needed.
 */
#include "vm/start_diagnosis.h"

#include <gtest/gtest.h>

namespace {

// A fatal row leaves reason as nullptr and a postponed row leaves status at 0; the loop reads just
// the one that fits, so a postponed row must have a reason.
struct Case {
  const char* what;
  int code;
  const char* vm_log;
  bool fatal;
  int status;          // when fatal
  const char* reason;  // when postponed
  const char* message_start;
};

// The casts turn the unsigned codes into the negative ints that the functions take: 0x80BB0007
// becomes -2135228409.
const int kSessionLock = static_cast<int>(0x80BB0007u);
const int kServiceCrashed = static_cast<int>(0x800706BAu);

// The first matching rule wins, so the order of the table matters.
const Case kCases[] = {
    {"already running", -149, "VERR_NO_MEMORY", false, 0, "VM environment needed to be cleaned up.",
     "   NOTE: VM was already running.\n"},
    {"needs a newer client", -178, "", false, 0, "Please upgrade ZORVA to the latest version.", ""},
    {"service crashed while restoring", kServiceCrashed, "", true, -148, nullptr,
     "    VboxSvc crashed"},
    {"firmware switch beats memory shortage", -1, "xx VERR_SVM_DISABLED yy VERR_NO_MEMORY", true,
     -148, nullptr, "   NOTE: ZORVA has detected"},
    {"no hardware virtualisation", -7, "VERR_VMX_NO_VMX", true, -7, nullptr,
     "   NOTE: VirtualBox has reported an improperly configured"},
    {"foreign hypervisor", -7, "VERR_SVM_IN_USE", false, 0,
     "Forign VM Hypervisor locked hardware acceleration features.",
     "   NOTE: VirtualBox hypervisor reports"},
    {"memory shortage", -7, "VERR_EM_NO_MEMORY", false, 0,
     "VM Hypervisor was unable to allocate enough memory to start VM.",
     "   NOTE: VirtualBox has failed to allocate"},
    {"session lock", kSessionLock, "", false, 0, "VM environment needed to be cleaned up.",
     "   NOTE: VM session lock error encountered.\n"},
    {"unknown code", -108, "nothing of note", true, -108, nullptr, ""},
};

// A fatal status is not always the code passed in: the firmware row turns -1 into -148, while -7
// and -108 come back unchanged.
TEST(VirtualBoxStartFailure, ClassifiesByCodeThenByLogMarkers) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    START_FAILURE_VERDICT verdict = virtualbox_start_failure_verdict(c.code, c.vm_log);
    EXPECT_EQ(verdict.fatal, c.fatal);
    if (c.fatal) {
      EXPECT_EQ(verdict.status, c.status);
    } else {
      EXPECT_EQ(verdict.reason, c.reason);
    }
    // Tests for a prefix, so an empty message_start matches whatever the message is.
    EXPECT_EQ(verdict.message.rfind(c.message_start, 0), 0u) << verdict.message;
  }
}

TEST(VirtualBoxStartFailure, OnlyAnUnknownFailureDumpsTheFullLogs) {
  EXPECT_TRUE(virtualbox_start_failure_verdict(-108, "").full_logs);
  EXPECT_FALSE(virtualbox_start_failure_verdict(-7, "VERR_VMX_NO_VMX").full_logs);
}

TEST(VirtualBoxStartFailure, FirmwareNoteNamesTheReferencePageAndTheErrorCode) {
  std::string note = firmware_note();
  EXPECT_NE(note.find("More information can be found here: http"), std::string::npos);
  const std::string ending = "\n    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";
  // Without this a shorter note would make the subtraction below wrap around and substr throw.
  ASSERT_GT(note.size(), ending.size());
  EXPECT_EQ(note.substr(note.size() - ending.size()), ending);
}

TEST(VirtualBoxLogMarkers, SessionLockIsOneExactCode) {
  EXPECT_TRUE(is_session_lock_error(kSessionLock));
  // The neighbouring code must not match, so no range or mask will do.
  EXPECT_FALSE(is_session_lock_error(static_cast<int>(0x80BB0008u)));
  EXPECT_FALSE(is_session_lock_error(0));
}

TEST(VirtualBoxLogMarkers, HostMemoryShortageIsNotTheGuests) {
  EXPECT_TRUE(log_shows_no_memory("VERR_NO_MEMORY"));
  EXPECT_FALSE(log_shows_no_memory("Guest Log: EXIT_OUT_OF_MEMORY"));
}

}  // namespace
