/*
 * Walks the end kinds by number and checks that each one's name, words, steps and way out agree. A
 * name must be unique and read back to its own kind, and the way out decides which steps the row
 * may hold.
 */
#include "driver/outcome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

// Holds only while the kinds count up from 0 without gaps and TIME_USED_UP stays last; a kind
// added after it would go unchecked.
constexpr int kKinds = static_cast<int>(END_KIND::TIME_USED_UP) + 1;

END_KIND kind_at(int i) { return static_cast<END_KIND>(i); }

int position(const std::vector<EXIT_STEP>& steps, EXIT_STEP step) {
  auto found = std::find(steps.begin(), steps.end(), step);
  return found == steps.end() ? -1 : static_cast<int>(found - steps.begin());
}

// The finishes that may leave the VM: the job refused before a VM is known,
// and a VM the start failure leaves as it is.
bool may_leave_the_vm(END_KIND end) {
  return end == END_KIND::JOB_REFUSED || end == END_KIND::REGISTERED_ONLY;
}

// What the table must hold for every kind, whatever its rows say.
TEST(EndKinds, EveryFinishRemovesTheVmAfterItsLogsAndNoTemporaryExitDoes) {
  std::set<std::string> names;
  for (int i = 0; i < kKinds; ++i) {
    const END_KIND end = kind_at(i);
    const std::string name = end_kind_name(end);
    SCOPED_TRACE(name);
    EXPECT_TRUE(names.insert(name).second) << "names are unique";
    END_KIND read = END_KIND::JOB_DONE;
    ASSERT_TRUE(end_kind_from_name(name, read));
    EXPECT_EQ(read, end) << "the row sits at its kind's place";
    EXPECT_NE(std::string(words_of(end)), "");
    const std::vector<EXIT_STEP>& steps = steps_of(end);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), EXIT_STEP::LOG), 1) << "one place for the log";
    const int clean_up = position(steps, EXIT_STEP::CLEAN_UP);
    switch (way_out_of(end)) {
      case OUTCOME::FINISH:
        if (may_leave_the_vm(end)) break;
        // Stops the test here, as the order checks below mean nothing against -1.
        ASSERT_NE(clean_up, -1) << "a finish leaves no VM behind";
        EXPECT_EQ(position(steps, EXIT_STEP::POWER_OFF), -1);
        // A step the row lacks has position -1 and passes: with LOG, CLEAN_UP, clean_up is 1,
        // DUMP_LOGS gives -1 and LOG 0.
        for (EXIT_STEP logs : {EXIT_STEP::DUMP_LOGS, EXIT_STEP::REPORT_EXIT_CODE, EXIT_STEP::LOG}) {
          EXPECT_LT(position(steps, logs), clean_up) << "logs come before the VM's removal";
        }
        break;
      case OUTCOME::POSTPONE:
        EXPECT_EQ(clean_up, -1) << "the next run needs the VM";
        break;
      default:
        EXPECT_EQ(steps, std::vector<EXIT_STEP>{EXIT_STEP::LOG}) << "main's return touches no VM";
    }
  }
  END_KIND read;
  // An unknown name must be turned down; read is not looked at afterwards.
  EXPECT_FALSE(end_kind_from_name("reboot", read));
}

}  // namespace
