/*
 * Checks the floppy channel by opening one image file from both ends and comparing the bytes on
 * disk with what each end sends and receives. The host end creates the image and sends in the
 * first area; the guest end opens it with the view swapped, so one end's output is the other's
 * input. A send sets the sender's control byte to 1 and the peer's receive puts it back to 0,
 * which is what a synchronous send waits for. The waits run on a fake clock whose sleep hook plays
 * the peer, so everything happens in one thread and no real time passes. The host must be opened
 * before the guest, since an open without F_KEEP_IMAGE zeroes the file.
 */
#include "driver/floppy_io.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/common/test_util.h"

namespace {

using FloppyIO::FloppyIOException;
using gk_test::read_file;
using gk_test::TempDir;
using gk_test::write_file;

// Advances only when slept on; runs `on_sleep` at each sleep so a test can
// play the peer in the middle of a sync wait.
class FakeClock : public FloppyIO::SyncClock {
 public:
  double now() override { return now_; }
  // The count and the time move on before the hook runs, so a hook that tests sleeps == 3 acts
  // during the third sleep, and the channel sees its effect at the next poll.
  void sleep(double seconds) override {
    ++sleeps;
    now_ += seconds;
    if (on_sleep) on_sleep();
  }
  // Subtracting the start keeps the expected times independent of the value the clock begins at.
  double elapsed() const { return now_ - kStart; }

  int sleeps = 0;
  std::function<void()> on_sleep;

 private:
  static constexpr double kStart = 1000.0;
  double now_ = kStart;
};

// Checks the half-open range from..to. The caller must make sure that the string reaches to `to`,
// as the index is not checked; hence the size assertions before most calls.
bool all_zero(const std::string& bytes, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (bytes[i] != '\0') return false;
  }
  return true;
}

class FloppyIOTest : public ::testing::Test {
 protected:
  std::string image() const { return dir.file("vm_floppy.img"); }
  TempDir dir{"floppy"};
  FakeClock clock;
};

// The layout follows from the size: two areas of 14335 bytes and two control bytes make 2 * 14335
// + 2 = 28672. The host's output starts at 0, its input at 14335, and the control bytes sit at
// 28670 and 28671. The old file is longer than that, so the size check also shows that it was cut
// and not just overwritten at the front.
TEST_F(FloppyIOTest, NewImageIsZeroedToFullSizeOverOldContent) {
  write_file(image(), std::string(40000, 'x'));
  FloppyIO::FloppyIO channel(image().c_str(), 0, &clock);
  ASSERT_TRUE(channel.ready()) << channel.error_message;
  const std::string bytes = read_file(image());
  ASSERT_EQ(bytes.size(), 28672u);
  EXPECT_TRUE(all_zero(bytes, 0, bytes.size()));
  EXPECT_EQ(channel.output_offset, 0);
  EXPECT_EQ(channel.input_offset, 14335);
  EXPECT_EQ(channel.output_ctrl_offset, 28670);
  EXPECT_EQ(channel.input_ctrl_offset, 28671);
  EXPECT_EQ(channel.timeout, 5);
}

TEST_F(FloppyIOTest, SendWritesHostAreaAndControlByte) {
  FloppyIO::FloppyIO channel(image().c_str(), 0, &clock);
  EXPECT_EQ(channel.send("abc"), 3);
  const std::string bytes = read_file(image());
  ASSERT_EQ(bytes.size(), 28672u);
  EXPECT_EQ(bytes.substr(0, 3), "abc");
  EXPECT_TRUE(all_zero(bytes, 3, 28670));
  EXPECT_EQ(bytes[28670], 1);
  EXPECT_EQ(bytes[28671], 0);
}

// Of 20000 bytes, 14335 - 1 = 14334 are sent and the result tells the caller so; no error is
// raised for the rest. The input area behind must stay untouched.
TEST_F(FloppyIOTest, SendCutsToAreaSizeLessOne) {
  std::string data(20000, 'z');
  FloppyIO::FloppyIO channel(image().c_str(), 0, &clock);
  EXPECT_EQ(channel.send(data), 14334);
  const std::string bytes = read_file(image());
  EXPECT_EQ(bytes.substr(0, 14334), data.substr(0, 14334));
  EXPECT_EQ(bytes[14334], '\0');  // the area always ends in a zero byte
  EXPECT_TRUE(all_zero(bytes, 14335, 28670));
  EXPECT_EQ(bytes.size(), 28672u);
}

// Without clearing the area first, the guest would find "b" followed by the 99 bytes left of the
// earlier text.
TEST_F(FloppyIOTest, ShorterSendClearsTheLongerOneBefore) {
  FloppyIO::FloppyIO channel(image().c_str(), 0, &clock);
  (void)channel.send(std::string(100, 'a'));
  (void)channel.send("b");
  FloppyIO::FloppyIO guest(image().c_str(),
                           FloppyIO::F_GUEST_VIEW | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  std::string received;
  EXPECT_EQ(guest.receive(received), 1);
  EXPECT_EQ(received, "b");
}

TEST_F(FloppyIOTest, BothDirectionsRoundTripAndControlBytesFollow) {
  FloppyIO::FloppyIO host(image().c_str(), 0, &clock);
  // F_KEEP_IMAGE matters here because the host has the same image open; without it this second
  // open would zero the file under the host.
  FloppyIO::FloppyIO guest(image().c_str(),
                           FloppyIO::F_GUEST_VIEW | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  ASSERT_TRUE(guest.ready()) << guest.error_message;

  ASSERT_EQ(host.send("to guest"), 8);
  std::string text;
  EXPECT_EQ(guest.receive(text), 8);
  EXPECT_EQ(text, "to guest");
  EXPECT_EQ(read_file(image())[28670], 0);  // the guest took it

  ASSERT_EQ(guest.send("to host"), 7);
  // The guest's output control byte is the host's input one, 28671, and its text lands at 14335,
  // the start of the host's input area.
  EXPECT_EQ(read_file(image())[28671], 1);
  EXPECT_EQ(read_file(image()).substr(14335, 7), "to host");
  EXPECT_EQ(host.receive(text), 7);
  EXPECT_EQ(text, "to host");
  EXPECT_EQ(read_file(image())[28671], 0);
}

TEST_F(FloppyIOTest, WaitSyncSendSucceedsWhenPeerTakesData) {
  FloppyIO::FloppyIO host(image().c_str(), FloppyIO::F_WAIT_SYNC, &clock);
  FloppyIO::FloppyIO guest(image().c_str(),
                           FloppyIO::F_GUEST_VIEW | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  std::string taken;
  // The hook runs inside host.send, between two polls. It takes the data in the third sleep, so
  // the fourth poll finds the control byte cleared and send returns after exactly three sleeps.
  clock.on_sleep = [&] {
    if (clock.sleeps == 3) (void)guest.receive(taken);
  };
  EXPECT_EQ(host.send("hello"), 5);
  EXPECT_EQ(taken, "hello");
  EXPECT_EQ(clock.sleeps, 3);
  EXPECT_TRUE(host.ready());
}

TEST_F(FloppyIOTest, WaitSyncReceiveWaitsForData) {
  FloppyIO::FloppyIO host(image().c_str(), FloppyIO::F_WAIT_SYNC, &clock);
  FloppyIO::FloppyIO guest(image().c_str(),
                           FloppyIO::F_GUEST_VIEW | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  // Here receive is the side that waits: the area is empty until the hook sends in the second
  // sleep.
  clock.on_sleep = [&] {
    if (clock.sleeps == 2) (void)guest.send("reply");
  };
  std::string text;
  EXPECT_EQ(host.receive(text), 5);
  EXPECT_EQ(text, "reply");
}

TEST_F(FloppyIOTest, SyncTimeoutThenStickyNotReadyWithChainedMessages) {
  FloppyIO::FloppyIO host(image().c_str(), FloppyIO::F_WAIT_SYNC, &clock);
  EXPECT_EQ(host.send("nobody listens"), FloppyIO::FLOPPY_SYNC_TIMEOUT);
  // Polled every 0.25 s from 0 to 5 s inclusive, then past the deadline.
  EXPECT_EQ(clock.sleeps, 21);
  // The 21 polls are each followed by a sleep, 21 * 0.25 = 5.25, so the wait ends at the first
  // poll later than the 5 s timeout.
  EXPECT_DOUBLE_EQ(clock.elapsed(), 5.25);
  EXPECT_EQ(host.error_message, "Timed-out while waiting for sync!");
  EXPECT_FALSE(host.ready());

  const int sleeps_before = clock.sleeps;
  std::string text = "unchanged";
  EXPECT_EQ(host.send("again"), FloppyIO::FLOPPY_NOT_READY);
  EXPECT_EQ(host.receive(text), FloppyIO::FLOPPY_NOT_READY);
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(clock.sleeps, sleeps_before);  // no more waiting once failed
  EXPECT_EQ(host.error_code, FloppyIO::FLOPPY_NOT_READY);
  // Each refused call wraps the message it finds: send wraps the timeout text once and receive
  // wraps that again, giving two levels. The first cause stays readable innermost, and the code is
  // that of the last refusal.
  EXPECT_EQ(host.error_message,
            "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");

  host.clear_error();
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(host.error_message, "");
}

// A timeout of 0 means no deadline and not an immediate failure. Should the hook fail to answer,
// this test would loop forever.
TEST_F(FloppyIOTest, ZeroTimeoutWaitsUntilAnswered) {
  FloppyIO::FloppyIO host(image().c_str(), FloppyIO::F_WAIT_SYNC, &clock);
  host.timeout = 0;
  FloppyIO::FloppyIO guest(image().c_str(),
                           FloppyIO::F_GUEST_VIEW | FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  std::string taken;
  clock.on_sleep = [&] {
    if (clock.sleeps == 100) (void)guest.receive(taken);  // 25 s, far past 5
  };
  EXPECT_EQ(host.send("patient"), 7);
  EXPECT_EQ(taken, "patient");
}

TEST_F(FloppyIOTest, CreateFailureIsRecordedAndSticky) {
  const std::string missing_dir = dir.file("no/such/dir/vm_floppy.img");
  struct Case {
    int flags;
    const char* text;
  } cases[] = {
      {0, "Error while creating floppy I/O file!"},
      {FloppyIO::F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
       "specified!"},
  };
  // Both flag values fail for the same reason, a missing parent directory, and differ only in the
  // message. The constructor does not throw without F_RAISE, so the caller has to look at ready()
  // or error_code.
  for (const Case& c : cases) {
    FloppyIO::FloppyIO channel(missing_dir.c_str(), c.flags, &clock);
    EXPECT_EQ(channel.error_code, FloppyIO::FLOPPY_CREATE_ERROR);
    EXPECT_EQ(channel.error_message, c.text);
    EXPECT_FALSE(channel.ready());
    EXPECT_EQ(channel.send("x"), FloppyIO::FLOPPY_NOT_READY);
    EXPECT_EQ(channel.error_message, std::string("Stream is not ready! (") + c.text + ")");
  }
}

TEST_F(FloppyIOTest, NoCreateKeepsOrCreatesImage) {
  {
    // The inner scope closes the first channel before the image is reopened, so the text must
    // outlive the object that sent it.
    FloppyIO::FloppyIO host(image().c_str(), 0, &clock);
    (void)host.send("kept");
  }
  FloppyIO::FloppyIO reopened(image().c_str(), FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  EXPECT_EQ(read_file(image()).substr(0, 4), "kept");

  // A missing image is created, and zeroed although F_KEEP_IMAGE was given.
  const std::string fresh = dir.file("fresh.img");
  FloppyIO::FloppyIO created(fresh.c_str(), FloppyIO::F_NOCREATE | FloppyIO::F_KEEP_IMAGE, &clock);
  EXPECT_TRUE(created.ready());
  const std::string bytes = read_file(fresh);
  ASSERT_EQ(bytes.size(), 28672u);
  EXPECT_TRUE(all_zero(bytes, 0, bytes.size()));
}

TEST_F(FloppyIOTest, RaiseModeThrowsWithCodeInText) {
  const std::string missing_dir = dir.file("no/such/dir/vm_floppy.img");
  try {
    FloppyIO::FloppyIO channel(missing_dir.c_str(), FloppyIO::F_RAISE, &clock);
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(e.message, "Error while creating floppy I/O file!");
    EXPECT_STREQ(e.what(), "Error while creating floppy I/O file!. Error code = -3");
  }

  // F_NOCREATE still creates a missing image when raising is asked for.
  FloppyIO::FloppyIO created(image().c_str(), FloppyIO::F_RAISE | FloppyIO::F_NOCREATE, &clock);
  EXPECT_TRUE(created.ready());
  // Opening without F_KEEP_IMAGE is fine here as nothing in the image is needed. With no peer to
  // take the byte, send runs into the timeout on the fake clock, and F_RAISE turns that into an
  // exception instead of a negative result.
  FloppyIO::FloppyIO waiting(image().c_str(), FloppyIO::F_RAISE | FloppyIO::F_WAIT_SYNC, &clock);
  EXPECT_THROW((void)waiting.send("x"), FloppyIOException);
}

}  // namespace
