#include "driver/startup.h"

#include <gtest/gtest.h>

#include "lib/process_utils.h"
#include "tests/driver/fake_hypervisor.h"

namespace {

// The wait for a started VM to come online lasts its 300 s however the
// host's clock is set meanwhile: set back, it does not wait a day longer;
// set forward, it still waits for a VM that is about to be online.
TEST(WaitUntilOnline, LastsItsTimeHoweverTheHostsClockIsSet) {
  struct Case {
    const char* what;
    double clock_set_by;  // at the first look
    int online_at_look;   // 0: never
    OUTCOME::KIND kind;
  } cases[] = {
      {"set back a day, the VM never comes online", -86400, 0, OUTCOME::POSTPONE},
      {"set forward a day, the VM online after a minute", 86400, 60, OUTCOME::GO_ON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedFakeTime time;  // each one-second sleep moves both clocks on
    FAKE_HYPERVISOR vm;
    int looks = 0;
    vm.while_running["poll_state"] = [&] {
      if (++looks == 1) time.step_wall_clock(c.clock_set_by);
      if (looks == c.online_at_look) vm.online = true;
    };
    testing::internal::CaptureStderr();
    const OUTCOME outcome = wait_until_online(vm);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome.kind, c.kind) << log;
    if (c.kind == OUTCOME::POSTPONE) {
      EXPECT_EQ(outcome.end, END_KIND::ONLINE_TIMEOUT);
      EXPECT_NEAR(time.slept(), 300, 1) << "seconds waited";
    }
  }
}

}  // namespace
