// The hardware-acceleration decision for a new VM, as one table.
#include "vm/acceleration.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "records/app_init_data.h"

namespace {

// Reasons, as their messages begin.
const char kNoExtensions[] = "Hardware acceleration CPU extensions not detected.";
const char kHypervisor[] = "Running under Hypervisor.";
const char kFailedBefore[] = "Hardware acceleration failed with previous execution.";
const char kLegacy[] = "Legacy fallback configuration detected.";
// Follows the other reasons when the guest is 64-bit: such a VM cannot run without acceleration,
// so the verdict is unsupported instead of switch_off.
const char kInvalid[] = "ERROR: Invalid configuration.  VM type requires acceleration";

struct Case {
  const char* what;
  const char* features;
  // Compared major first: 6.9.99 counts as older than 7.2.17 despite its larger minor and release
  // numbers, and 8.0.0 as newer. The behaviour changes between 7.2.16 and 7.2.17.
  int major, minor, release;  // the client's version
  // Counts only for newer clients: with two CPUs, 7.2.17 reports the earlier failure while 7.2.16
  // gives no reason at all.
  bool extensions_disabled;
  // The CPU count as text. An old client triggers the legacy reason only with "1".
  const char* cpus;
  const char* os_name;
  // At most one of these is true in a row, and both are false when no reason was found.
  bool switch_off, unsupported;
  std::vector<const char*> messages;  // in order
};

// clang-format off
const Case kCases[] = {
    {"capable host", "sse2 vmx", 7, 4, 0, false, "1", "Linux26", false, false, {}},
    {"amd host", "sse2 svm", 7, 4, 0, false, "1", "Linux26", false, false, {}},
    {"no extensions, 32-bit", "sse2", 7, 4, 0, false, "2", "Linux26", true, false,
     {kNoExtensions}},
    {"no extensions, 64-bit", "sse2", 7, 4, 0, false, "2", "Linux26_64", false, true,
     {kNoExtensions, kInvalid}},
    {"under a hypervisor", "vmx hypervisor", 7, 4, 0, false, "2", "Linux26", true, false,
     {kHypervisor}},
    // Every reason found is logged, in the order of the tests.
    {"no extensions under a hypervisor, old client, one cpu", "hypervisor", 7, 2, 16, false, "1",
     "Linux26", true, false, {kNoExtensions, kHypervisor, kLegacy}},
    {"failed before, newer client", "vmx", 7, 2, 17, true, "2", "Linux26", true, false,
     {kFailedBefore}},
    {"failed before, older client: not asked", "vmx", 7, 2, 16, true, "2", "Linux26", false,
     false, {}},
    {"legacy client, one cpu", "vmx", 7, 2, 16, false, "1", "Linux26", true, false, {kLegacy}},
    {"legacy client, one cpu, 64-bit", "vmx", 6, 9, 99, false, "1", "Ubuntu_64", false, true,
     {kLegacy, kInvalid}},
    {"newer client, one cpu", "vmx", 7, 2, 17, false, "1", "Linux26", false, false, {}},
    {"newer major version", "vmx", 8, 0, 0, false, "1", "Linux26", false, false, {}},
    {"64-bit guest, capable", "vmx", 7, 4, 0, false, "2", "Ubuntu_64", false, false, {}},
};
// clang-format on

TEST(Acceleration, EveryReasonIsLoggedAndTheGuestTypeDecides) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    APP_INIT_DATA aid;
    // The features field is a fixed-size array; snprintf keeps the copy within it and terminates
    // it.
    snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", c.features);
    aid.major_version = c.major;
    aid.minor_version = c.minor;
    aid.release = c.release;
    aid.vm_extensions_disabled = c.extensions_disabled;
    ACCELERATION_VERDICT verdict = decide_acceleration(aid, c.cpus, c.os_name);
    EXPECT_EQ(c.switch_off, verdict.switch_off);
    EXPECT_EQ(c.unsupported, verdict.unsupported);
    // Must stop the test on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(c.messages.size(), verdict.messages.size());
    for (size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_EQ(0u, verdict.messages[i].rfind(c.messages[i], 0)) << verdict.messages[i];
    }
  }
  // The legacy note names the client version that lifts it.
  APP_INIT_DATA old_client;
  // Only the features are set. The version keeps its defaults, which must count as an old client
  // for the note to appear, and "vmx" without "hypervisor" rules out the earlier reasons, so the
  // note is message 0.
  snprintf(old_client.host_info.p_features, sizeof old_client.host_info.p_features, "vmx");
  // Compares the full text, line breaks included, where the table checks only how messages begin.
  // If there were no message, at(0) would throw and fail the test.
  EXPECT_EQ(
      "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
      "support.\nNOTE: Upgrading to ZORVA 7.2.16 or better may re-enable hardware acceleration.\n",
      decide_acceleration(old_client, "1", "Linux26").messages.at(0));
}

}  // namespace
