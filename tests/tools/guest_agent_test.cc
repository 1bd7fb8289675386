// The guest agent vmtender-guest on the host: its command line, and its
// duties on plain files standing in for the floppy drive, the share and the
// console. tests/tools/guest_agent_qemu_test.cc runs it in the real guest.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "floppy/floppy_io.h"
#include "tests/support/temp_dir.h"
#include "tools/guest/guest_command.h"
#include "tools/guest/guest_duties.h"

namespace {

// Exercises the argument parser and the three duties behind it without a virtual machine. The
// parser tests pass argument lists and look at the GUEST_COMMAND filled in, or at the error text
// when parsing is refused. The duty tests share a fixture whose GUEST_PLACES points into one
// temporary directory: a test prepares a file as the host would, calls a duty and reads the
// outcome back from disk.
TEST(GuestCommand, ReadsEachSubcommand) {
  GUEST_COMMAND c;
  std::string error;
  ASSERT_TRUE(parse_guest_command({"--floppy", "/dev/fd1", "--share", "/media/sf_shared",
                                   "init-data", "--wait", "30", "--output", "/tmp/i.xml"},
                                  c, error))
      << error;
  EXPECT_EQ(c.action, GUEST_ACTION::INIT_DATA);
  EXPECT_EQ(c.places.floppy, "/dev/fd1");
  EXPECT_EQ(c.places.share_dir, "/media/sf_shared");
  EXPECT_EQ(c.wait, 30);
  EXPECT_EQ(c.output, "/tmp/i.xml");

  GUEST_COMMAND p;
  ASSERT_TRUE(parse_guest_command({"progress", "0.25", "progress"}, p, error)) << error;
  // 0.25 is a power of two, so it converts from text without rounding and can be compared exactly.
  EXPECT_EQ(p.fraction, 0.25);
  EXPECT_EQ(p.file, "progress");

  GUEST_COMMAND t;
  ASSERT_TRUE(parse_guest_command({"trickle", "results", "--wait", "5"}, t, error)) << error;
  EXPECT_EQ(t.file, "results");
  EXPECT_FALSE(t.text_given);  // from standard input
  // This parses into the same t again, so text_given has to change from the false of the call
  // before.
  ASSERT_TRUE(parse_guest_command({"trickle", "results", "<r>1</r>"}, t, error)) << error;
  EXPECT_TRUE(t.text_given);
  EXPECT_EQ(t.text, "<r>1</r>");

  GUEST_COMMAND l;
  ASSERT_TRUE(parse_guest_command({"log", "step", "--2--", "done"}, l, error)) << error;
  // The words after "log" are joined with single spaces, and "--2--" stays text although it begins
  // like an option.
  EXPECT_EQ(l.text, "step --2-- done");

  GUEST_COMMAND e;
  ASSERT_TRUE(parse_guest_command({"exit", "127"}, e, error)) << error;
  EXPECT_EQ(e.action, GUEST_ACTION::EXIT);
  EXPECT_EQ(e.exit_code, 127);
}

TEST(GuestCommand, RefusesWhatCannotWork) {
  // The "nan" row matters because NaN fails every ordered comparison: a check that only refuses
  // values below 0 or above 1 would let it pass.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"--floppy"}, "--floppy needs a path"},
      {{"--disk", "x", "poweroff"}, "unknown option --disk"},
      {{"progress", "1.5", "progress"}, "no fraction from 0 to 1"},
      {{"progress", "nan", "progress"}, "no fraction from 0 to 1"},
      {{"progress", "0.5"}, "an argument is missing"},
      {{"progress", "0.5", "../slot/file"}, "no plain file name"},
      {{"trickle", "a/b", "x"}, "no plain file name"},
      {{"complete", ".."}, "no plain file name"},
      {{"exit", "128"}, "no exit code from 0 to 127"},  // QEMU's status would wrap
      {{"exit", "2.5"}, "no exit code from 0 to 127"},
      {{"init-data", "--wait", "soon"}, "--wait needs seconds"},
      {{"init-data", "extra"}, "takes no argument"},
      {{"poweroff", "--now"}, "takes no option --now"},
  };
  for (const auto& c : cases) {
    GUEST_COMMAND command;
    std::string error;
    EXPECT_FALSE(parse_guest_command(c.args, command, error)) << c.error;
    EXPECT_NE(error.find(c.error), std::string::npos) << "expected '" << c.error << "', got '" << error << "'";
  }
}

class GuestDuties : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(dir.file("share").c_str(), 0755);
    // The image is only named here, not created; the first test relies on that to see the open
    // fail.
    places.floppy = dir.file("floppy.img");
    places.share_dir = dir.file("share");
    places.console = dir.write("console", "");
    places.scratch = dir.path();
  }
  TempDir dir;
  GUEST_PLACES places;
};

TEST_F(GuestDuties, ReadsTheHostsMessageAndLeavesItThere) {
  std::string text, error;
  EXPECT_FALSE(read_host_message(places, text, error));
  EXPECT_NE(error.find("cannot open the floppy"), std::string::npos) << error;

  // Constructing the host side creates the image: the read before it could not open the file, the
  // read after it finds a mailbox without a message.
  FloppyIO host(places.floppy.c_str());
  ASSERT_TRUE(host.ready());
  EXPECT_FALSE(read_host_message(places, text, error));
  EXPECT_EQ(error, "no message from the host on the floppy yet");

  const std::string init_data = "<app_init_data>\n<slot>3</slot>\n</app_init_data>\n";
  ASSERT_GT(host.send(init_data), 0);
  // The second pass would fail if reading consumed or cleared the message.
  for (int read = 0; read < 2; ++read) {
    ASSERT_TRUE(read_host_message(places, text, error)) << error;
    EXPECT_EQ(text, init_data);
  }
  struct stat st;
  EXPECT_NE(stat(dir.file("vmtender-guest-floppy.img").c_str(), &st), 0);  // the copy is gone

  // Five bytes now stand where the image was, so the file opens but cannot hold a mailbox.
  dir.write("floppy.img", "short");
  EXPECT_FALSE(read_host_message(places, text, error));
  EXPECT_NE(error.find("no mailbox image"), std::string::npos) << error;
}

TEST_F(GuestDuties, SharedFilesAreWholeAndATriggerIsNeverReplaced) {
  std::string error;
  // The fourth argument permits replacement. With true the second write wins; with false, as for
  // "results" below, an existing file makes the call fail with EEXIST and stay as it was.
  ASSERT_TRUE(write_shared_file(places, "progress", "0.25\n", true, error)) << error;
  ASSERT_TRUE(write_shared_file(places, "progress", "0.5\n", true, error)) << error;
  EXPECT_EQ(dir.read("share/progress"), "0.5\n");

  int code = 0;
  ASSERT_TRUE(write_shared_file(places, "results", "first", false, error, &code)) << error;
  // The host has not taken the first trickle-up yet: the second must not
  // take its place.
  EXPECT_FALSE(write_shared_file(places, "results", "second", false, error, &code));
  EXPECT_EQ(code, EEXIST);
  EXPECT_NE(error.find("has not taken it yet"), std::string::npos) << error;
  EXPECT_EQ(dir.read("share/results"), "first");

  // Replacement is permitted here, yet the name is still refused, so the two checks are
  // independent.
  EXPECT_FALSE(write_shared_file(places, "../escape", "x", true, error, &code));
  EXPECT_EQ(code, EINVAL);

  // Nothing else is left in the share: no temporary file.
  struct stat st;
  // The temporary name contains the writer's process id, which is this process because the duty
  // runs in it.
  EXPECT_NE(stat(dir.file("share/.vmtender-guest-" + std::to_string(getpid()) + ".tmp").c_str(), &st), 0);
}

TEST_F(GuestDuties, LogLinesCarryTheMarkTheHostEchoes) {
  ASSERT_TRUE(guest_log(places, "", "step 1 of 4"));
  // The newline inside the text becomes a space, so one call yields one marked console line; a raw
  // newline would leave "lines" without the mark.
  ASSERT_TRUE(guest_log(places, "job: ", "two\nlines"));
  EXPECT_EQ(dir.read("console"), "Guest Log: step 1 of 4\nGuest Log: job: two lines\n");
  // The parent directory does not exist, so the console cannot be opened and the failure must be
  // reported.
  places.console = dir.file("missing/console");
  EXPECT_FALSE(guest_log(places, "", "lost"));
}

}  // namespace
