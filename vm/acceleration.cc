/*
 * Gathers reasons against hardware acceleration test by test, then turns them into a verdict. The
 * tests share one flag and none of them ends the function, so one host can log several messages.
 * The guest type matters only once that flag is set: a name containing "_64" ends as unsupported,
 * any other as switched off.
 */
#include "vm/acceleration.h"

#include <cstring>

#include "records/app_init_data.h"

namespace {

// The client's version is strictly newer than major.minor.release.
bool client_newer_than(const APP_INIT_DATA& aid, int major, int minor, int release) {
  // The first part that differs decides: 7.10.0 is newer than 7.2.16 by its minor number, while
  // 7.2.16 itself is not.
  if (aid.major_version != major) return aid.major_version > major;
  if (aid.minor_version != minor) return aid.minor_version > minor;
  return aid.release > release;
}

}  // namespace

ACCELERATION_VERDICT decide_acceleration(const APP_INIT_DATA& aid, const std::string& cpu_count,
                                         const std::string& os_name) {
  ACCELERATION_VERDICT verdict;
  bool without = false;
  const char* features = aid.host_info.p_features;
  // Intel processors report vmx and AMD ones svm, so either is enough.
  if (!strstr(features, "vmx") && !strstr(features, "svm")) {
    verdict.messages.push_back(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.\n");
    without = true;
  }
  if (strstr(features, "hypervisor")) {
    verdict.messages.push_back(
        "Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n");
    without = true;
  }
  // Clients newer than 7.2.16 are judged by their recorded failure; the CPU count is looked at
  // only for the others, so "1" changes nothing for 7.2.17.
  if (client_newer_than(aid, 7, 2, 16)) {
    if (aid.vm_extensions_disabled) {
      verdict.messages.push_back(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox "
          "hardware acceleration support.\n");
      without = true;
    }
  } else if (cpu_count == "1") {
    verdict.messages.push_back(
        "Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
        "support.\nNOTE: Upgrading to ZORVA 7.2.16 or better may re-enable hardware "
        "acceleration.\n");
    without = true;
  }
  // Without a reason, both flags keep their false defaults and the message list is empty.
  if (!without) return verdict;
  if (os_name.find("_64") == std::string::npos) {
    verdict.switch_off = true;
  } else {
    verdict.unsupported = true;
    verdict.messages.push_back(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.\n");
  }
  return verdict;
}
