#include "floppy/floppy_io.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/process_utils.h"
#include "tests/support/temp_dir.h"

namespace {

// Layout: host text at 0 to 14334, guest text at 14335 to 28669, then the two control bytes. 2 *
// 14335 = 28670 is therefore the first control byte, and the image is 28672 bytes.
const size_t kImageSize = 28672;
const size_t kArea = 14335;
const size_t kHostSync = 28670;
const size_t kGuestSync = 28671;

// A clock that only moves when someone sleeps, so that waits cost nothing.
double fake_now = 0;
int fake_sleeps = 0;
FloppyIO* peer = nullptr;      // answers during a sleep when set
int peer_after = 1;            // ... from this pause on
double wall_clock_set_by = 0;  // the host's clock is set by this much at the first pause

double fake_clock() { return fake_now; }
double fake_wall_clock() { return fake_now + (fake_sleeps > 0 ? wall_clock_set_by : 0); }
void fake_sleep(double seconds) {
  fake_now += seconds;
  fake_sleeps++;
  if (peer != nullptr && fake_sleeps >= peer_after) peer->receive();
}

class FloppyIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 1000.0;
    fake_sleeps = 0;
    peer = nullptr;
    peer_after = 1;
    wall_clock_set_by = 0;
    image = dir.file("vm_floppy.img");
  }
  void TearDown() override { peer = nullptr; }

  TempDir dir;
  std::string image;
  ScopedClockHook clock{fake_clock, CLOCK::MONOTONIC};
  ScopedClockHook wall_clock{fake_wall_clock};
  ScopedSleepHook sleeper{fake_sleep};
};

TEST_F(FloppyIOTest, HostSideCreatesZeroFilledImage) {
  // Longer than the image and not zero, so the check fails if old bytes survive or the file keeps
  // its 40000-byte length.
  dir.write("vm_floppy.img", std::string(40000, 'x'));
  FloppyIO floppy(image.c_str());
  ASSERT_TRUE(floppy.ready()) << floppy.error_log;
  EXPECT_EQ(std::string(kImageSize, '\0'), dir.read("vm_floppy.img"));

  FloppyIO fresh(dir.file("new.img").c_str());
  ASSERT_TRUE(fresh.ready());
  EXPECT_EQ(std::string(kImageSize, '\0'), dir.read("new.img"));
  EXPECT_EQ(14335, fresh.input_offset);
  EXPECT_EQ(0, fresh.output_offset);
  EXPECT_EQ(28671, fresh.input_sync_offset);
  EXPECT_EQ(28670, fresh.output_sync_offset);
  EXPECT_FALSE(fresh.synchronized);
  EXPECT_EQ(5, fresh.sync_timeout);
}

TEST_F(FloppyIOTest, NoCreateKeepsAnExistingImageAndZeroFillsANewOne) {
  std::string content(kImageSize, 'a');
  dir.write("vm_floppy.img", content);
  {
    FloppyIO floppy(image.c_str(), F_NOCREATE | F_NOZERO);
    ASSERT_TRUE(floppy.ready());
  }
  EXPECT_EQ(content, dir.read("vm_floppy.img"));

  // A missing image is created and zero-filled even with F_NOZERO.
  FloppyIO created(dir.file("missing.img").c_str(), F_NOCREATE | F_NOZERO);
  ASSERT_TRUE(created.ready());
  EXPECT_EQ(std::string(kImageSize, '\0'), dir.read("missing.img"));
}

TEST_F(FloppyIOTest, SendCutsTextAndRaisesControlByte) {
  struct Case {
    size_t length;
    int expected;
  } cases[] = {{0, 0},           // empty text still raises the control byte
               {5, 5},           // short text
               {14334, 14334},   // exactly fills the area but its last zero
               {14335, 14334},   // one too many: cut
               {20000, 14334}};  // far too long: cut
  for (const Case& c : cases) {
    // Opening with default flags zeroes the image again, so no text or control byte carries over
    // from the previous case.
    FloppyIO floppy(image.c_str());
    std::string text(c.length, 'm');
    EXPECT_EQ(c.expected, floppy.send(text)) << c.length;
    std::string bytes = dir.read("vm_floppy.img");
    ASSERT_EQ(kImageSize, bytes.size());
    std::string area = bytes.substr(0, kArea);
    EXPECT_EQ(text.substr(0, c.expected) + std::string(kArea - c.expected, '\0'), area) << c.length;
    EXPECT_EQ(1, bytes[kHostSync]) << c.length;
    EXPECT_EQ(0, bytes[kGuestSync]) << c.length;
    EXPECT_EQ(std::string(kArea, '\0'), bytes.substr(kArea, kArea)) << "guest area untouched";
  }
}

TEST_F(FloppyIOTest, GuestReadsHostMessageAndAnswersInItsOwnArea) {
  FloppyIO host(image.c_str());
  ASSERT_EQ(11, host.send("hello guest"));

  // Without F_NOCREATE and F_NOZERO, opening the guest side would wipe the message the host has
  // just sent.
  FloppyIO guest(image.c_str(), F_NOCREATE | F_NOZERO | F_GUESTSIDE);
  ASSERT_TRUE(guest.ready());
  std::string text;
  EXPECT_EQ(11, guest.receive(text));
  EXPECT_EQ("hello guest", text);
  EXPECT_EQ(0, dir.read("vm_floppy.img")[kHostSync]) << "guest lowers the host's byte";

  EXPECT_EQ(10, guest.send("hello host"));
  std::string bytes = dir.read("vm_floppy.img");
  EXPECT_EQ("hello host", std::string(bytes.c_str() + kArea));
  EXPECT_EQ(1, bytes[kGuestSync]);
  // Receiving lowers the control byte but leaves the text in place, so the byte alone tells
  // whether a message is pending.
  EXPECT_EQ("hello guest", std::string(bytes.c_str())) << "host area left alone";

  EXPECT_EQ("hello host", host.receive());
  EXPECT_EQ(0, dir.read("vm_floppy.img")[kGuestSync]);
}

TEST_F(FloppyIOTest, SynchronisedSendWaitsForThePeer) {
  FloppyIO host(image.c_str(), F_SYNCWAIT);
  // The guest has no F_SYNCWAIT, so its receive, called from inside the host's pause, does not
  // start a wait of its own.
  FloppyIO guest(image.c_str(), F_NOCREATE | F_NOZERO | F_GUESTSIDE);
  peer = &guest;  // the guest reads the message during the host's first pause
  EXPECT_EQ(4, host.send("ping"));
  EXPECT_EQ(1, fake_sleeps);
  EXPECT_EQ(0, dir.read("vm_floppy.img")[kHostSync]);
}

TEST_F(FloppyIOTest, SynchronisedSendTimesOutAndErrorsChain) {
  FloppyIO host(image.c_str(), F_SYNCWAIT);
  EXPECT_EQ(-2, host.send("nobody listens"));
  double waited = fake_now - 1000.0;
  // The default timeout is 5 seconds on the fake clock; the upper bound leaves room for the last
  // pause to overshoot it.
  EXPECT_GE(waited, 5.0);
  EXPECT_LE(waited, 6.0);
  EXPECT_EQ(-2, host.error_code);
  EXPECT_EQ("Timed-out while waiting for sync!", host.error_log);

  // An error sticks: until clear() is called, further sends fail with -4 and the new log wraps the
  // earlier message in parentheses.
  EXPECT_FALSE(host.ready());
  EXPECT_EQ(-4, host.send("again"));
  EXPECT_EQ("Stream is not ready! (Timed-out while waiting for sync!)", host.error_log);

  host.clear();
  EXPECT_TRUE(host.ready());
  EXPECT_EQ("", host.error_log);
}

// The wait for the peer lasts its 5 to 6 s however the host's clock is set
// meanwhile (a time service's step, the guest's clock set after a pause):
// set back, it does not hang for the hour; set forward, it still waits for a
// peer that is about to answer.
TEST_F(FloppyIOTest, ASetClockNeitherStretchesNorCutsTheWaitForThePeer) {
  struct Case {
    const char* what;
    double clock_set_by;
    int peer_after;  // the pause in which the guest answers (0: never)
    int rc;
  } cases[] = {
      {"set back an hour, nobody answers", -3600, 0, -2},
      {"set forward a day, the guest answers after 4 s", 86400, 16, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    wall_clock_set_by = c.clock_set_by;
    FloppyIO host(image.c_str(), F_SYNCWAIT);
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NOZERO | F_GUESTSIDE);
    if (c.peer_after) {
      peer = &guest;
      peer_after = c.peer_after;
    }
    EXPECT_EQ(c.rc, host.send("ping"));
    const double waited = fake_now - 1000.0;
    EXPECT_LE(waited, 6.0);
    if (c.rc < 0) {
      EXPECT_GE(waited, 5.0);
    }
  }
}

TEST_F(FloppyIOTest, SynchronisedReceiveTimesOutWithoutMessage) {
  FloppyIO guest(image.c_str(), F_SYNCWAIT | F_GUESTSIDE);
  // Filled beforehand to show that a failed receive empties the caller's string instead of leaving
  // old text in it.
  std::string text = "stale";
  EXPECT_EQ(-2, guest.receive(text));
  EXPECT_EQ("", text);
}

TEST_F(FloppyIOTest, ZeroTimeoutWaitsUntilTheByteComes) {
  FloppyIO host(image.c_str());
  FloppyIO guest(image.c_str(), F_NOCREATE | F_NOZERO | F_GUESTSIDE);
  host.send("x");  // byte 28670 is 1 now
  peer = &guest;
  // Each pause is 0.25 seconds, so the default 5-second limit would end the wait after about 20
  // pauses. Reaching pause 100 shows that a timeout of zero means no limit.
  peer_after = 100;  // 25 seconds, far past any deadline
  EXPECT_EQ(0, host.wait_sync(28670, 0, 0));
  EXPECT_EQ(100, fake_sleeps);
}

TEST_F(FloppyIOTest, ReceiveIsBoundedByTheArea) {
  FloppyIO host(image.c_str());
  // The guest filled its whole area without a terminating zero.
  std::string bytes(kImageSize, '\0');
  for (size_t i = kArea; i < 2 * kArea; i++) bytes[i] = 'g';
  // This byte directly follows the guest area, so reading one byte too many would append a 'z' to
  // the text. Receive may return all 14335 bytes, one more than send ever writes.
  bytes[kHostSync] = 'z';
  bytes[kGuestSync] = 1;
  dir.write("vm_floppy.img", bytes);
  std::string text;
  EXPECT_EQ(static_cast<int>(kArea), host.receive(text));
  EXPECT_EQ(std::string(kArea, 'g'), text);
}

TEST_F(FloppyIOTest, ShortenedImageFailsTheReceive) {
  FloppyIO host(image.c_str());
  // The host reads from offset 14335, far beyond the end of a 4-byte file, so the read itself
  // fails.
  dir.write("vm_floppy.img", "tiny");  // the guest truncated the image
  std::string text;
  EXPECT_EQ(-1, host.receive(text));
  EXPECT_EQ("I/O Stream reported no-good state while receiving!", host.error_log);
  EXPECT_EQ("", text);
}

TEST_F(FloppyIOTest, ConstructionErrors) {
  // The parent directories don't exist, so the image can be neither opened nor created, whatever
  // the flags.
  std::string bad = dir.file("no/such/dir/vm_floppy.img");
  FloppyIO plain(bad.c_str());
  EXPECT_FALSE(plain.ready());
  EXPECT_EQ(-3, plain.error_code);
  EXPECT_EQ("Error while creating floppy I/O file!", plain.error_log);
  EXPECT_EQ(-4, plain.send("x"));
  std::string text;
  EXPECT_EQ(-4, plain.receive(text));

  FloppyIO nocreate(bad.c_str(), F_NOCREATE);
  EXPECT_EQ(-3, nocreate.error_code);
  EXPECT_EQ(
      "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
      "specified!",
      nocreate.error_log);
}

TEST_F(FloppyIOTest, ThrowModeRaisesFloppyIOException) {
  std::string bad = dir.file("no/such/dir/vm_floppy.img");
  try {
    FloppyIO floppy(bad.c_str(), F_THROW | F_NOCREATE);
    // Reached only if the constructor returns normally; without it, a missing exception would let
    // the test pass unnoticed.
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(-3, e.code);
    EXPECT_EQ(
        "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
        "specified!. Error code = -3",
        std::string(e.what()));
  }

  // F_NOCREATE still falls back to creating the image in throw mode.
  FloppyIO created(image.c_str(), F_THROW | F_NOCREATE);
  EXPECT_TRUE(created.ready());
  // No peer is set, so nothing lowers the host's byte and the send runs into its timeout, which
  // F_THROW turns into an exception instead of -2.
  FloppyIO host(image.c_str(), F_THROW | F_SYNCWAIT);
  EXPECT_THROW(host.send("nobody listens"), FloppyIOException);
}

}  // namespace
